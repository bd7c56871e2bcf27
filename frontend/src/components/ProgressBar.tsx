interface ProgressBarProps {
  percent: number;
  label: string;
  tone?: 'info' | 'danger';
}

export function clampPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, Math.round(percent)));
}

export function ProgressBar({ percent, label, tone = 'info' }: ProgressBarProps) {
  const value = clampPercent(percent);
  return (
    <div
      className={`progress-track progress-${tone}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      {/* React applies this through the CSS object model, which the page's
          Content-Security-Policy does not restrict. */}
      <div className="progress-fill" style={{ transform: `translateX(${value - 100}%)` }} />
    </div>
  );
}
