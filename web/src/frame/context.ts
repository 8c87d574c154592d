import { createContext, useContext } from 'react';
import type { Screen } from './nav';

export interface FrameState {
  screen: Screen;
  go: (screen: Screen) => void;
  signedIn: boolean;
  email: string;
  userId: string | null;
  // Registration and account screens report a completed sign-in, sign-up or sign-out.
  setIdentity: (identity: { signedIn: boolean; email: string; userId?: string | null }) => void;
}

export const FrameContext = createContext<FrameState | null>(null);

export function useFrame(): FrameState {
  const f = useContext(FrameContext);
  if (!f) throw new Error('useFrame outside the screen frame');
  return f;
}
