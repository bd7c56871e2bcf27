import type { AuthState } from './types';

export type Tone = 'info' | 'neutral' | 'warning' | 'danger' | 'success';

export interface StatusPresentation {
  label: string;
  thai: string;
  tone: Tone;
  spinning: boolean;
}

const SYNCING: StatusPresentation = {
  label: 'Syncing',
  thai: 'กำลังซิงก์',
  tone: 'info',
  spinning: true,
};
const ATTENTION: StatusPresentation = {
  label: 'Attention',
  thai: 'ต้องตรวจสอบ',
  tone: 'danger',
  spinning: false,
};

const BY_STATE: Record<string, StatusPresentation> = {
  syncing: SYNCING,
  scanning: SYNCING,
  idle: { label: 'Idle', thai: 'ว่าง', tone: 'neutral', spinning: false },
  starting: { label: 'Starting', thai: 'กำลังเริ่ม', tone: 'neutral', spinning: false },
  paused: { label: 'Paused', thai: 'หยุดชั่วคราว', tone: 'warning', spinning: false },
  disabled: { label: 'Disabled', thai: 'ปิดใช้งาน', tone: 'warning', spinning: false },
  offline: { label: 'Offline', thai: 'ออฟไลน์', tone: 'warning', spinning: false },
  auth_required: {
    label: 'Needs sign-in',
    thai: 'ต้องเข้าสู่ระบบ',
    tone: 'warning',
    spinning: false,
  },
  error: ATTENTION,
  source_unavailable: ATTENTION,
};

export function presentMappingState(state: string): StatusPresentation {
  return (
    (Object.hasOwn(BY_STATE, state) ? BY_STATE[state] : undefined) ?? {
      label: state,
      thai: '',
      tone: 'neutral',
      spinning: false,
    }
  );
}

export function presentConnection(auth: AuthState): StatusPresentation {
  if (auth.state === 'logged_in') {
    return { label: 'Connected', thai: 'เชื่อมต่อแล้ว', tone: 'success', spinning: false };
  }
  if (auth.state === 'auth_required') {
    return {
      label: auth.detail === '' ? 'Needs attention' : auth.detail,
      thai: '',
      tone: 'warning',
      spinning: false,
    };
  }
  return presentMappingState(auth.state);
}

// The chip's tooltip: the label, then " · " and the Thai text when there is one.
export function chipTooltip(p: StatusPresentation): string {
  return p.thai === '' ? p.label : `${p.label} · ${p.thai}`;
}
