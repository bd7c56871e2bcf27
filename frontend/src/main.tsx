import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './fonts.css';
import './styles.css';
import { App, createQueryClient } from './App';
import { wireAppEvents } from './appEvents';
import { UpdatingScreen } from './screens/UpdatingScreen';

const rootElement = document.getElementById('root');
if (rootElement === null) throw new Error('the page has no #root element');
const root = createRoot(rootElement);

if (window.location.hash === '#/updating') {
  // The update window: no store, no routes, no events but the progress.
  root.render(
    <StrictMode>
      <UpdatingScreen />
    </StrictMode>,
  );
} else {
  const queryClient = createQueryClient();
  // Once per page, before the first screen, so no event is missed.
  wireAppEvents(queryClient);
  root.render(
    <StrictMode>
      <App queryClient={queryClient} />
    </StrictMode>,
  );
}
