import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { resetAgentLink, useAgentLink } from '../appEvents';
import { App, createQueryClient } from '../App';
import { AuthService, MappingService, SyncService, SystemService } from '../bridge';
import { resetPausedAll } from '../pausedAll';
import { resetAppStore } from '../store';
import { mapping } from '../test/fixtures';

// The first render of the whole page loads every screen's code: on a busy
// machine it takes far longer than Testing Library's default second.
const RENDERED = { timeout: 15_000 };

describe('the page without its agent', () => {
  beforeEach(() => {
    resetAppStore();
    resetAgentLink();
    resetPausedAll();
    window.history.replaceState(null, '', '/#/dashboard');
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue({
      state: 'logged_in',
      serverUrl: 'https://docs.example.com',
      detail: '',
    });
    vi.spyOn(SystemService, 'GetAppInfo').mockRejectedValue(new Error('x'));
    vi.spyOn(SystemService, 'GetIdentity').mockRejectedValue(new Error('x'));
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([mapping()]);
    vi.spyOn(SyncService, 'GetPausedAll').mockResolvedValue(false);
  });
  afterEach(() => {
    resetAgentLink();
    window.history.replaceState(null, '', '/');
  });

  it('says the agent is not running, offers no action, and comes back with it', async () => {
    render(<App queryClient={createQueryClient()} />);
    expect(await screen.findByRole('button', { name: 'Scan now' }, RENDERED)).toBeInTheDocument();

    act(() => useAgentLink.setState({ reachable: false, refusedWith: null }));
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('The sync agent is not running');
    expect(alert).toHaveTextContent('open the address it prints');
    expect(screen.queryAllByRole('button')).toEqual([]);

    act(() => useAgentLink.setState({ reachable: true, refusedWith: null }));
    expect(await screen.findByRole('button', { name: 'Scan now' }, RENDERED)).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  }, 40_000);

  it('names a refusal of this page with its status', async () => {
    render(<App queryClient={createQueryClient()} />);
    act(() => useAgentLink.setState({ reachable: false, refusedWith: 401 }));
    expect(screen.getByRole('alert')).toHaveTextContent(
      'does not accept this page any more (HTTP 401)',
    );
  });
});
