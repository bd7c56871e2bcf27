import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MappingService, SystemService } from '../bridge';
import { DashboardScreen } from '../screens/DashboardScreen';
import { resetAppStore, useAppStore } from '../store';
import { deferred, renderWithProviders } from '../test/render';
import { StartAtLoginSwitch } from './StartAtLoginSwitch';

const toggle = () => screen.getByRole('switch', { name: 'Start at login' });

describe('StartAtLoginSwitch', () => {
  it.each([[true], [false]])('starts in the position the agent reported (%s)', (initial) => {
    render(<StartAtLoginSwitch initial={initial} />);
    expect((toggle() as HTMLInputElement).checked).toBe(initial);
    expect(toggle()).toBeEnabled();
  });

  it.each([
    [false, true],
    [true, false],
  ])('from %s asks the agent for %s and holds while it writes', async (initial, wanted) => {
    const written = deferred<undefined>();
    const set = vi.spyOn(SystemService, 'SetStartAtLogin').mockReturnValue(written.promise);
    render(<StartAtLoginSwitch initial={initial} />);
    fireEvent.click(toggle());
    expect(set).toHaveBeenCalledWith(wanted);
    expect((toggle() as HTMLInputElement).checked).toBe(wanted);
    expect(toggle()).toBeDisabled();
    await act(async () => written.resolve(undefined));
    expect((toggle() as HTMLInputElement).checked).toBe(wanted);
    expect(toggle()).toBeEnabled();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('goes back and says why when the entry cannot be written, and clears that on success', async () => {
    const set = vi
      .spyOn(SystemService, 'SetStartAtLogin')
      .mockRejectedValueOnce(new Error('start at login: permission denied'))
      .mockResolvedValueOnce(undefined);
    render(<StartAtLoginSwitch initial={false} />);
    fireEvent.click(toggle());
    expect(await screen.findByRole('alert')).toHaveTextContent('start at login: permission denied');
    expect((toggle() as HTMLInputElement).checked).toBe(false);
    expect(toggle()).toHaveAccessibleDescription('start at login: permission denied');
    fireEvent.click(toggle());
    await act(async () => undefined);
    expect(set).toHaveBeenCalledTimes(2);
    expect((toggle() as HTMLInputElement).checked).toBe(true);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('the mappings screen', () => {
  it.each([
    ['in its own window, switched on', false, true, true],
    ['in its own window, switched off', false, false, true],
    ['headless, in a browser tab', true, false, false],
  ])('%s shows the switch at its foot: %s', async (_where, headless, startAtLogin, shown) => {
    resetAppStore();
    useAppStore.getState().setAuth({ state: 'logged_in', serverUrl: 'https://x', detail: '' });
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({
      version: '3.1.0',
      serverUrl: 'https://x',
      deviceId: 'd',
      platform: 'linux',
      headless,
      startAtLogin,
    });
    vi.spyOn(SystemService, 'GetIdentity').mockResolvedValue({ fullName: '', email: '' });
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([]);
    renderWithProviders(<DashboardScreen />);
    const footer = screen.getByRole('contentinfo');
    expect(await within(footer).findByText('v3.1.0')).toBeInTheDocument();
    const found = within(footer).queryByRole('switch', { name: 'Start at login' });
    expect(found !== null).toBe(shown);
    if (found !== null) expect((found as HTMLInputElement).checked).toBe(startAtLogin);
    resetAppStore();
  });
});
