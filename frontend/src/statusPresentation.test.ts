import { describe, expect, it } from 'vitest';
import {
  chipTooltip,
  explainStatus,
  presentConnection,
  presentMappingState,
  presentOverall,
  worstMappingState,
  type StatusAction,
} from './statusPresentation';
import { status } from './test/fixtures';

describe('presentMappingState', () => {
  it.each([
    ['syncing', 'Syncing', 'กำลังซิงก์', 'info', true],
    ['scanning', 'Syncing', 'กำลังซิงก์', 'info', true],
    ['idle', 'Idle', 'ว่าง', 'neutral', false],
    ['starting', 'Starting', 'กำลังเริ่ม', 'neutral', false],
    ['paused', 'Paused', 'หยุดชั่วคราว', 'warning', false],
    ['disabled', 'Disabled', 'ปิดใช้งาน', 'warning', false],
    ['offline', 'Offline', 'ออฟไลน์', 'warning', false],
    ['auth_required', 'Needs sign-in', 'ต้องเข้าสู่ระบบ', 'warning', false],
    ['error', 'Attention', 'ต้องตรวจสอบ', 'danger', false],
    ['source_unavailable', 'Attention', 'ต้องตรวจสอบ', 'danger', false],
    ['warming_up', 'warming_up', '', 'neutral', false],
    // Inherited object members are not states.
    ['toString', 'toString', '', 'neutral', false],
  ])('%s', (state, label, thai, tone, spinning) => {
    expect(presentMappingState(state)).toEqual({ label, thai, tone, spinning });
  });
});

describe('presentConnection', () => {
  it.each([
    ['logged_in', '', 'Connected', 'เชื่อมต่อแล้ว', 'success'],
    [
      'auth_required',
      'The server ended the session',
      'The server ended the session',
      '',
      'warning',
    ],
    ['auth_required', '', 'Needs attention', '', 'warning'],
    ['logged_out', '', 'logged_out', '', 'neutral'],
    ['logging_in', '', 'logging_in', '', 'neutral'],
  ])('%s with detail "%s"', (state, detail, label, thai, tone) => {
    expect(presentConnection({ state, detail, serverUrl: 'https://docs.example.com' })).toEqual({
      label,
      thai,
      tone,
      spinning: false,
    });
  });
});

describe('chipTooltip', () => {
  it('joins the label and the Thai text with a middle dot', () => {
    expect(chipTooltip(presentMappingState('paused'))).toBe('Paused · หยุดชั่วคราว');
  });
  it('is the label alone without Thai text', () => {
    expect(chipTooltip(presentMappingState('warming_up'))).toBe('warming_up');
  });
});

describe('explainStatus', () => {
  it.each<[string, string, number, string | null, StatusAction | null]>([
    [
      'offline',
      'remoteapi: 503 ERR_UNKNOWN: unavailable',
      3,
      'The server cannot be reached, so uploads wait and start again by themselves once it answers; Scan now tries at once. (remoteapi: 503 ERR_UNKNOWN: unavailable)',
      'scan',
    ],
    [
      'offline',
      '',
      0,
      'The server cannot be reached, so uploads wait and start again by themselves once it answers; Scan now tries at once.',
      'scan',
    ],
    [
      'auth_required',
      'sign-in required',
      0,
      'The server no longer accepts the sign-in of this computer. Sign in again to resume syncing.',
      'sign_in',
    ],
    [
      'source_unavailable',
      'scanner: source unavailable: /home/ann/gone',
      0,
      'The source folder cannot be read (scanner: source unavailable: /home/ann/gone). Restore or reconnect it, then press Scan now.',
      'scan',
    ],
    [
      'disabled',
      'disabled on server',
      0,
      'Syncing is turned off for this mapping on the server. It starts again once it is turned on there.',
      null,
    ],
    ['disabled', '', 0, 'This mapping is disabled.', null],
    [
      'error',
      'mapping deleted on server',
      0,
      'This mapping was deleted on the server, so nothing more is uploaded. Delete it here; files already uploaded stay on the server.',
      'delete',
    ],
    [
      'error',
      'remote destination unavailable',
      0,
      'The destination folder is no longer available on the server. Delete this mapping and add it again with another folder.',
      'delete',
    ],
    [
      'error',
      'local database: disk full',
      0,
      "The agent's own database has a problem (disk full). Syncing goes on by itself once it works again.",
      null,
    ],
    [
      'error',
      'queue unreadable: database is locked',
      0,
      'The agent cannot read its upload queue (database is locked). Press Scan now to try again.',
      'scan',
    ],
    [
      'error',
      'remoteapi: 404 ERR_NOT_FOUND: no such device',
      0,
      'Syncing stopped: remoteapi: 404 ERR_NOT_FOUND: no such device. Press Scan now to try again.',
      'scan',
    ],
    ['error', '', 0, 'Syncing stopped because of a fault. Press Scan now to try again.', 'scan'],
    [
      'idle',
      'queue cap reached',
      9,
      'Too many files wait for upload; more are taken in as the queue empties.',
      null,
    ],
    ['idle', '', 1, '1 file waiting until files stop changing.', null],
    ['idle', '', 3, '3 files waiting until files stop changing.', null],
    ['idle', '', 0, null, null],
    ['syncing', '', 4, null, null],
    ['scanning', 'ignored: .syncignore unreadable', 0, 'ignored: .syncignore unreadable', null],
    ['paused', '', 2, 'Paused: 2 files wait until syncing resumes.', null],
    ['paused', '', 0, null, null],
    ['starting', '', 0, null, null],
    ['warming_up', 'something new', 0, 'something new', null],
  ])('%s "%s" with %d pending', (state, detail, pendingFiles, text, action) => {
    const explained = explainStatus(status({ state, detail, pendingFiles }));
    expect(explained).toEqual(text === null ? null : { text, action });
  });
});

describe('presentOverall', () => {
  const signedIn = { state: 'logged_in', detail: '', serverUrl: 'https://docs.example.com' };
  it.each<[string, string[], string, string]>([
    ['no mappings', [], 'Connected', 'success'],
    ['all idle or syncing', ['idle', 'syncing', 'paused', 'disabled'], 'Connected', 'success'],
    ['every mapping offline', ['offline', 'offline', 'offline'], 'Offline', 'warning'],
    ['one mapping offline', ['idle', 'offline'], 'Offline', 'warning'],
    ['one needs sign-in', ['offline', 'auth_required'], 'Needs sign-in', 'warning'],
    ['one in error', ['auth_required', 'error', 'offline'], 'Attention', 'danger'],
    ['a source gone', ['idle', 'source_unavailable'], 'Attention', 'danger'],
  ])('signed in, %s', (_name, states, label, tone) => {
    const shown = presentOverall(signedIn, worstMappingState(states));
    expect([shown.label, shown.tone]).toEqual([label, tone]);
  });

  it('shows the sign-in state when not signed in, whatever the mappings say', () => {
    const required = {
      state: 'auth_required',
      detail: 'The server ended the session',
      serverUrl: '',
    };
    expect(presentOverall(required, worstMappingState(['error'])).label).toBe(
      'The server ended the session',
    );
  });
});
