import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { resetAgentLink, useAgentLink } from '../appEvents';
import { App, createQueryClient } from '../App';
import { AuthService, MappingService, SystemService } from '../bridge';
import { resetAppStore } from '../store';
import { mapping } from '../test/fixtures';

describe('the page without its agent', () => {
  beforeEach(() => {
    resetAppStore();
    resetAgentLink();
    window.history.replaceState(null, '', '/#/dashboard');
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue({
      state: 'logged_in',
      serverUrl: 'https://docs.example.com',
      detail: '',
    });
    vi.spyOn(SystemService, 'GetAppInfo').mockRejectedValue(new Error('x'));
    vi.spyOn(SystemService, 'GetIdentity').mockRejectedValue(new Error('x'));
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([mapping()]);
  });
  afterEach(() => {
    resetAgentLink();
    window.history.replaceState(null, '', '/');
  });

  it('says the agent is not running, offers no action, and comes back with it', async () => {
    render(<App queryClient={createQueryClient()} />);
    expect(await screen.findByRole('button', { name: 'Scan now' })).toBeInTheDocument();

    act(() => useAgentLink.setState({ reachable: false, refusedWith: null }));
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('The sync agent is not running');
    expect(alert).toHaveTextContent('open the address it prints');
    expect(screen.queryAllByRole('button')).toEqual([]);

    act(() => useAgentLink.setState({ reachable: true, refusedWith: null }));
    expect(await screen.findByRole('button', { name: 'Scan now' })).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('names a refusal of this page with its status', async () => {
    render(<App queryClient={createQueryClient()} />);
    act(() => useAgentLink.setState({ reachable: false, refusedWith: 401 }));
    expect(screen.getByRole('alert')).toHaveTextContent(
      'does not accept this page any more (HTTP 401)',
    );
  });
});
