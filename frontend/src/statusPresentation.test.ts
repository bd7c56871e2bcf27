import { describe, expect, it } from 'vitest';
import { chipTooltip, presentConnection, presentMappingState } from './statusPresentation';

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
