// Screen names (the ids the shell's menu sends with "nav") and the frame's decisions.

export const SCREENS = [
  'registration',
  'account',
  'devices',
  'watches',
  'settings',
  'queue',
  'restore',
  'about',
  'feedback',
] as const;

export type Screen = (typeof SCREENS)[number];

export function isScreen(name: unknown): name is Screen {
  return typeof name === 'string' && (SCREENS as readonly string[]).includes(name);
}

// Where a "nav" event leads, or null when the payload is not a screen ("open", "quit" and
// unknown names are ignored). A signed-in user asking for registration gets the account.
export function navTarget(payload: unknown, signedIn: boolean): Screen | null {
  const name = typeof payload === 'string' ? payload : payload == null ? '' : String(payload);
  if (!isScreen(name)) return null;
  return name === 'registration' && signedIn ? 'account' : name;
}

export interface Identity {
  userId: string | null;
  email: string;
  signedIn: boolean;
}

// Reads the backend's GET /v2/user/me answer. Signed in only when "registered" is exactly
// true and the e-mail is not blank.
export function readIdentity(me: unknown): Identity {
  const o = me && typeof me === 'object' ? (me as Record<string, unknown>) : {};
  const rawId = o.user_id ?? o.id;
  const userId = typeof rawId === 'string' || typeof rawId === 'number' ? String(rawId) : null;
  const email = typeof o.email === 'string' ? o.email.trim() : '';
  return { userId, email, signedIn: o.registered === true && email !== '' };
}

// The screen after the identity check: registration when not signed in; account when signed
// in and still on registration; otherwise whatever was chosen meanwhile.
export function screenAfterIdentity(current: Screen, identity: Identity): Screen {
  if (!identity.signedIn) return 'registration';
  return current === 'registration' ? 'account' : current;
}
