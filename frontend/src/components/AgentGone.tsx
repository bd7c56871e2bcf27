import { RefreshCw } from 'lucide-react';
import { Mascot } from './Brand';

// Shown in place of every screen while the page cannot reach the agent: no
// action could work, so none is offered. The page keeps trying the stream
// and comes back by itself when the agent answers at this address again.
export function AgentGone({ refusedWith }: { refusedWith: number | null }) {
  const refused = refusedWith !== null;
  return (
    <div className="signin-page">
      <section className="signin-card" role="alert" aria-labelledby="agent-gone-title">
        <div className="signin-header">
          <Mascot width={64} />
          <h1 id="agent-gone-title" className="signin-title">
            {refused ? 'This page is no longer connected' : 'The sync agent is not running'}
          </h1>
          <p>{refused ? 'หน้านี้ไม่ได้เชื่อมต่อแล้ว' : 'โปรแกรมซิงก์ไม่ได้ทำงาน'}</p>
        </div>
        <div className="signin-body">
          {refused ? (
            <p>
              The agent at this address does not accept this page any more (HTTP {refusedWith}).
              Open its window, or the address it printed when it started.
            </p>
          ) : (
            <>
              <p>Nothing is synced until it runs again. Start tarvel Sync again to reopen it:</p>
              <ul>
                <li>On a desktop, start tarvel Sync (tarvel-sync-agent); its window opens.</li>
                <li>
                  Without a display, start the agent and open the address it prints in your browser.
                </li>
              </ul>
            </>
          )}
          <p className="muted agent-gone-retry">
            <RefreshCw size={14} className="chip-spinner" aria-hidden="true" />
            Trying again: this page comes back by itself if the agent answers here.
          </p>
        </div>
      </section>
    </div>
  );
}
