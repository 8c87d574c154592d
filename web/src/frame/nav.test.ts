import { describe, expect, it } from 'vitest';
import { navTarget, readIdentity, screenAfterIdentity, type Identity, type Screen } from './nav';

describe('navTarget', () => {
  it.each([
    { payload: 'watches', signedIn: false, want: 'watches' },
    { payload: 'restore', signedIn: true, want: 'restore' },
    { payload: 'registration', signedIn: false, want: 'registration' },
    { payload: 'registration', signedIn: true, want: 'account' },
    { payload: 'open', signedIn: true, want: null },
    { payload: 'quit', signedIn: false, want: null },
    { payload: 'file_quit', signedIn: false, want: null },
    { payload: 'Watches', signedIn: false, want: null },
    { payload: ' queue', signedIn: false, want: null },
    { payload: '', signedIn: false, want: null },
    { payload: null, signedIn: false, want: null },
    { payload: 42, signedIn: false, want: null },
    { payload: { screen: 'queue' }, signedIn: false, want: null },
  ])('$payload (signed in: $signedIn) → $want', ({ payload, signedIn, want }) => {
    expect(navTarget(payload, signedIn)).toBe(want);
  });
});

describe('readIdentity', () => {
  it.each([
    { name: 'registered with e-mail', me: { user_id: 'u7', email: ' a@b.c ', registered: true }, want: { userId: 'u7', email: 'a@b.c', signedIn: true } },
    { name: 'registered, empty e-mail', me: { registered: true, email: '' }, want: { userId: null, email: '', signedIn: false } },
    { name: 'registered, blank e-mail', me: { registered: true, email: '   ' }, want: { userId: null, email: '', signedIn: false } },
    { name: 'registered as a string', me: { registered: 'true', email: 'a@b.c' }, want: { userId: null, email: 'a@b.c', signedIn: false } },
    { name: 'not registered', me: { id: 12, email: 'a@b.c', registered: false }, want: { userId: '12', email: 'a@b.c', signedIn: false } },
    { name: 'id when user_id is missing', me: { id: 'x', email: 'a@b.c', registered: true }, want: { userId: 'x', email: 'a@b.c', signedIn: true } },
    { name: 'not an object', me: 'nope', want: { userId: null, email: '', signedIn: false } },
    { name: 'null', me: null, want: { userId: null, email: '', signedIn: false } },
  ])('$name', ({ me, want }) => {
    expect(readIdentity(me)).toEqual(want);
  });
});

describe('screenAfterIdentity', () => {
  const signedIn: Identity = { userId: 'u', email: 'a@b.c', signedIn: true };
  const signedOut: Identity = { userId: null, email: '', signedIn: false };
  it.each<{ current: Screen; identity: Identity; want: Screen }>([
    { current: 'registration', identity: signedIn, want: 'account' },
    { current: 'queue', identity: signedIn, want: 'queue' },
    { current: 'queue', identity: signedOut, want: 'registration' },
    { current: 'registration', identity: signedOut, want: 'registration' },
  ])('$current, signed in $identity.signedIn → $want', ({ current, identity, want }) => {
    expect(screenAfterIdentity(current, identity)).toBe(want);
  });
});
