// The time relative times are measured from. Read when a screen renders
// (nothing re-renders on a timer); tests replace `now`.
export const clock = {
  now: (): number => Date.now(),
};
