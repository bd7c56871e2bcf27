import { useId, useState } from 'react';
import { SystemService } from '../bridge';
import { errorMessage } from '../errors';

interface StartAtLoginSwitchProps {
  // What the agent reported: the desktop starts it at login.
  initial: boolean;
}

// The desktop's own autostart entry for this program, switched on and off.
// The switch shows the new position while the agent writes it, and goes back
// with the reason when that failed.
export function StartAtLoginSwitch({ initial }: StartAtLoginSwitchProps) {
  const id = useId();
  const errorId = useId();
  const [on, setOn] = useState(initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  const toggle = async () => {
    const next = !on;
    setOn(next);
    setSaving(true);
    setError('');
    try {
      await SystemService.SetStartAtLogin(next);
    } catch (err) {
      setOn(!next);
      setError(errorMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <span className="setting-switch">
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="switch"
        checked={on}
        disabled={saving}
        aria-describedby={error !== '' ? errorId : undefined}
        onChange={() => void toggle()}
      />
      <label htmlFor={id}>Start at login</label>
      {error !== '' && (
        <span id={errorId} className="setting-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
