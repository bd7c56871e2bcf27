import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { clampPercent, ProgressBar } from './ProgressBar';

describe('ProgressBar', () => {
  it.each([
    [0, 0],
    [42, 42],
    [42.6, 43],
    [100, 100],
    [130, 100],
    [-5, 0],
    [Number.NaN, 0],
  ])('%d%% fills %d%%', (percent, shown) => {
    expect(clampPercent(percent)).toBe(shown);
    const { unmount } = render(<ProgressBar percent={percent} label="Uploading" />);
    const bar = screen.getByRole('progressbar', { name: 'Uploading' });
    expect(bar).toHaveAttribute('aria-valuenow', String(shown));
    // The full-width fill is slid left by the part not done.
    expect(bar.firstElementChild).toHaveStyle({ transform: `translateX(${shown - 100}%)` });
    unmount();
  });
});
