import { useId, useRef, useState, type KeyboardEvent } from 'react';
import { MappingService } from '../bridge';
import { errorMessage } from '../errors';
import { Dialog } from '../components/Dialog';
import { FolderTree, type SelectedFolder } from './FolderTree';

interface AddMappingDialogProps {
  // Without a window the agent has no folder picker: the path is typed.
  headless: boolean;
  onClose: () => void;
  // After a successful save; the parent decides whether this dialog is still
  // the open one.
  onCreated: () => void;
}

// Mounted afresh on every opening, so all fields and messages start empty.
export function AddMappingDialog({ headless, onClose, onCreated }: AddMappingDialogProps) {
  const sourceId = useId();
  const sourceMessageId = useId();
  const nameId = useId();
  const destinationId = useId();
  const [sourcePath, setSourcePath] = useState('');
  const [sourceMessage, setSourceMessage] = useState('');
  // A chosen folder whose check has not answered yet.
  const [checkingChoice, setCheckingChoice] = useState(false);
  const [name, setName] = useState('');
  const [selected, setSelected] = useState<SelectedFolder | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  // Only the latest check may set the message.
  const checkSeq = useRef(0);
  const lastChecked = useRef<string | null>(null);

  const check = async (path: string, fromChoice: boolean) => {
    const seq = ++checkSeq.current;
    lastChecked.current = path;
    if (fromChoice) setCheckingChoice(true);
    try {
      await MappingService.ValidateSource(path);
    } catch (err) {
      if (seq === checkSeq.current) setSourceMessage(errorMessage(err));
    } finally {
      if (seq === checkSeq.current) setCheckingChoice(false);
    }
  };

  const choose = async () => {
    let path: string;
    try {
      path = await MappingService.ChooseSourceDirectory();
    } catch (err) {
      setSourceMessage(errorMessage(err));
      return;
    }
    if (path === '') return;
    setSourcePath(path);
    setSourceMessage('');
    await check(path, true);
  };

  // A typed path is checked when the user leaves the field or presses Enter.
  const checkTyped = () => {
    if (sourcePath.trim() === '' || sourcePath === lastChecked.current) return;
    void check(sourcePath, false);
  };

  const onSourceKeyDown = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    checkTyped();
  };

  const canSave =
    sourceMessage === '' &&
    !checkingChoice &&
    !saving &&
    name.trim() !== '' &&
    sourcePath.trim() !== '' &&
    selected !== null &&
    selected.acceptsDocuments;

  const save = async () => {
    if (!canSave || selected === null) return;
    setSaving(true);
    setSaveError('');
    try {
      await MappingService.CreateMapping(name.trim(), sourcePath, selected.id, selected.name);
      onCreated();
    } catch (err) {
      setSaveError(errorMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      size="wide"
      onClose={onClose}
      title={
        <>
          Add mapping <span className="thai">· เพิ่มการเชื่อมโฟลเดอร์</span>
        </>
      }
    >
      <div className="dialog-body">
        <div className="form-field">
          <label className="field-label" htmlFor={sourceId}>
            Source folder <span className="thai">· โฟลเดอร์ต้นทาง</span>
          </label>
          <div className="input-row">
            <input
              id={sourceId}
              className="input mono"
              type="text"
              spellCheck={false}
              placeholder={headless ? "Type the folder's full path" : 'No folder chosen'}
              readOnly={!headless}
              value={sourcePath}
              aria-invalid={sourceMessage !== ''}
              aria-describedby={sourceMessage !== '' ? sourceMessageId : undefined}
              onChange={(ev) => {
                if (!headless) return;
                setSourcePath(ev.target.value);
                setSourceMessage('');
                lastChecked.current = null;
              }}
              onBlur={headless ? checkTyped : undefined}
              onKeyDown={headless ? onSourceKeyDown : undefined}
            />
            {!headless && (
              <button type="button" className="button" onClick={() => void choose()}>
                Choose folder…
              </button>
            )}
          </div>
          {sourceMessage !== '' && (
            <p id={sourceMessageId} className="field-error" role="alert">
              {sourceMessage}
            </p>
          )}
        </div>
        <div className="form-field">
          <label className="field-label" htmlFor={nameId}>
            Name <span className="thai">· ชื่อ</span>
          </label>
          <input
            id={nameId}
            className="input"
            type="text"
            placeholder="Branch Docs"
            value={name}
            onChange={(ev) => setName(ev.target.value)}
          />
        </div>
        <div className="form-field">
          <span className="field-label" id={destinationId}>
            Destination folder <span className="thai">· โฟลเดอร์ปลายทางบนเซิร์ฟเวอร์</span>
          </span>
          <div className="folder-box" role="group" aria-labelledby={destinationId}>
            <FolderTree selectedId={selected?.id ?? null} onSelect={setSelected} />
          </div>
        </div>
      </div>
      {saveError !== '' && (
        <p className="field-error" role="alert">
          {saveError}
        </p>
      )}
      <div className="dialog-footer">
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="button button-primary"
          disabled={!canSave}
          onClick={() => void save()}
        >
          {saving ? 'Saving…' : 'Add mapping'}
        </button>
      </div>
    </Dialog>
  );
}
