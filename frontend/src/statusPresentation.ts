import type { AuthState, MappingStatus } from './types';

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

// What a card can offer beside its status text: the one action that helps.
// 'scan' and 'delete' are the card's own Scan now and Delete buttons.
export type StatusAction = 'sign_in' | 'scan' | 'delete';

export interface StatusExplanation {
  text: string;
  action: StatusAction | null;
}

function files(n: number): string {
  return n === 1 ? '1 file' : `${n} files`;
}

const QUEUE_UNREADABLE = 'queue unreadable: ';
const LOCAL_DATABASE = 'local database: ';

// The error state's reasons that have a text of their own.
function explainError(detail: string): StatusExplanation {
  if (detail === 'mapping deleted on server') {
    return {
      text: 'This mapping was deleted on the server, so nothing more is uploaded. Delete it here; files already uploaded stay on the server.',
      action: 'delete',
    };
  }
  if (detail === 'remote destination unavailable') {
    return {
      text: 'The destination folder is no longer available on the server. Delete this mapping and add it again with another folder.',
      action: 'delete',
    };
  }
  if (detail.startsWith(LOCAL_DATABASE)) {
    return {
      text: `The agent's own database has a problem (${detail.slice(LOCAL_DATABASE.length)}). Syncing goes on by itself once it works again.`,
      action: null,
    };
  }
  if (detail.startsWith(QUEUE_UNREADABLE)) {
    return {
      text: `The agent cannot read its upload queue (${detail.slice(QUEUE_UNREADABLE.length)}). Press Scan now to try again.`,
      action: 'scan',
    };
  }
  return {
    text:
      detail === ''
        ? 'Syncing stopped because of a fault. Press Scan now to try again.'
        : `Syncing stopped: ${detail}. Press Scan now to try again.`,
    action: 'scan',
  };
}

// The card's explanation of a status in plain words, with the action that
// helps; null when the chip alone says everything.
export function explainStatus(status: MappingStatus): StatusExplanation | null {
  const { state, detail, pendingFiles } = status;
  switch (state) {
    case 'offline':
      return {
        text:
          'The server cannot be reached, so uploads wait and start again by themselves once it answers; Scan now tries at once.' +
          (detail === '' ? '' : ` (${detail})`),
        action: 'scan',
      };
    case 'auth_required':
      return {
        text: 'The server no longer accepts the sign-in of this computer. Sign in again to resume syncing.',
        action: 'sign_in',
      };
    case 'source_unavailable':
      return {
        text:
          'The source folder cannot be read' +
          (detail === '' ? '' : ` (${detail})`) +
          '. Restore or reconnect it, then press Scan now.',
        action: 'scan',
      };
    case 'disabled':
      return {
        text:
          detail === 'disabled on server'
            ? 'Syncing is turned off for this mapping on the server. It starts again once it is turned on there.'
            : 'This mapping is disabled' + (detail === '' ? '.' : `: ${detail}.`),
        action: null,
      };
    case 'error':
      return explainError(detail);
    case 'paused':
      return pendingFiles > 0
        ? { text: `Paused: ${files(pendingFiles)} wait until syncing resumes.`, action: null }
        : null;
    case 'idle':
    case 'syncing':
    case 'scanning':
      if (detail === 'queue cap reached') {
        return {
          text: 'Too many files wait for upload; more are taken in as the queue empties.',
          action: null,
        };
      }
      if (detail !== '') return { text: detail, action: null };
      // Idle with files pending: none is being uploaded, so they wait for
      // their stable time.
      return state === 'idle' && pendingFiles > 0
        ? { text: `${files(pendingFiles)} waiting until files stop changing.`, action: null }
        : null;
    default:
      return detail === '' ? null : { text: detail, action: null };
  }
}

// How bad a mapping's state is for the header: higher is worse; 0 for
// states that say nothing is wrong.
function severity(state: string): number {
  switch (state) {
    case 'error':
    case 'source_unavailable':
      return 3;
    case 'auth_required':
      return 2;
    case 'offline':
      return 1;
    default:
      return 0;
  }
}

// The worst of the mappings' states, '' when none says anything is wrong.
export function worstMappingState(states: readonly string[]): string {
  let worst = '';
  for (const state of states) {
    if (severity(state) > severity(worst)) worst = state;
  }
  return worst;
}

// The header chip: the sign-in state, or once signed in the worst of the
// mappings' states (worstMappingState), so a server that no mapping can
// reach never shows as "Connected".
export function presentOverall(auth: AuthState, worst: string): StatusPresentation {
  if (auth.state !== 'logged_in' || worst === '') return presentConnection(auth);
  return presentMappingState(worst);
}
