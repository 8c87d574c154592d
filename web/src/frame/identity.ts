import { apiFetch } from '../api';
import { waitHealthy } from '../backend';
import { readIdentity, type Identity } from './nav';

// The frame's identity check: wait (at most 15 s) for the backend, then ask who is signed in.
// Answers null when the answer cannot be had (network error, unreadable body): the frame then
// stays where it is. A non-2xx answer counts as not signed in.
export async function checkIdentity(): Promise<Identity | null> {
  await waitHealthy(15000, 250);
  try {
    const res = await apiFetch('/v2/user/me', { cache: 'no-store' });
    if (!res.ok) return { userId: null, email: '', signedIn: false };
    return readIdentity(await res.json());
  } catch {
    return null;
  }
}
