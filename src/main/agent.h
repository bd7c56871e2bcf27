#ifndef TARVEL_MAIN_AGENT_H_
#define TARVEL_MAIN_AGENT_H_

namespace tarvel::main {

// The agent's start-up, run and shutdown; the process's exit status (0 after
// a quit and for a second instance, 1 after a fatal start-up error).
int RunAgent();

}  // namespace tarvel::main

#endif  // TARVEL_MAIN_AGENT_H_
