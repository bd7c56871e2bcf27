/*
 * The program entry point; the agent's run gives the exit status.
 */
#include "main/agent.h"

int main() { return tarvel::main::RunAgent(); }
