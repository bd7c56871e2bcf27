import { RefreshCw } from 'lucide-react';
import { chipTooltip, type StatusPresentation } from '../statusPresentation';

export function StatusChip({ presentation }: { presentation: StatusPresentation }) {
  return (
    <span className={`chip chip-${presentation.tone}`} title={chipTooltip(presentation)}>
      {presentation.spinning ? (
        <RefreshCw className="chip-spinner" size={12} aria-hidden="true" />
      ) : (
        <span className="chip-dot" aria-hidden="true" />
      )}
      <span className="chip-label">{presentation.label}</span>
    </span>
  );
}
