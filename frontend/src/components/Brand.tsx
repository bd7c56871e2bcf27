import logoUrl from '../assets/logo.svg';
import mascotUrl from '../assets/mascot.svg';

export function Logo({ size }: { size: number }) {
  return <img className="logo" src={logoUrl} width={size} height={size} alt="" />;
}

export function Mascot({ width }: { width: number }) {
  // The drawing is 160 × 140.
  return (
    <img
      className="mascot"
      src={mascotUrl}
      width={width}
      height={Math.round((width * 140) / 160)}
      alt=""
    />
  );
}
