import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { SCREEN_COMPONENTS, SCREEN_TITLES } from '../screens';
import { appVersion, inShell, listen, openDevtools } from '../shell';
import { colors, font } from '../ui/theme';
import { FrameContext, type FrameState } from './context';
import { checkIdentity } from './identity';
import { navTarget, screenAfterIdentity, SCREENS, type Screen } from './nav';
import { ScreenBoundary } from './ScreenBoundary';

export function Frame() {
  const [screen, setScreen] = useState<Screen>('registration');
  const [signedIn, setSignedIn] = useState(false);
  const [email, setEmail] = useState('');
  const [userId, setUserId] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  // Whether the identity check has answered (tests and screens can wait for it).
  const [identityState, setIdentityState] = useState<'pending' | 'checked' | 'unknown'>('pending');
  // The nav listener and the identity check run outside React's render; they read the
  // current values through refs.
  const signedInRef = useRef(false);
  const screenRef = useRef<Screen>('registration');

  const go = useCallback((next: Screen) => {
    screenRef.current = next;
    setScreen(next);
  }, []);

  const setIdentity = useCallback<FrameState['setIdentity']>((id) => {
    signedInRef.current = id.signedIn;
    setSignedIn(id.signedIn);
    setEmail(id.email);
    if (id.userId !== undefined) setUserId(id.userId);
  }, []);

  useEffect(() => {
    const offNav = listen('nav', (payload) => {
      const target = navTarget(payload, signedInRef.current);
      if (target) go(target);
    });
    // Nothing to do on quit: the shell ends the page with the process.
    const offQuit = listen('app://quit', () => {});
    let cancelled = false;
    appVersion()
      .then((v) => !cancelled && setVersion(v))
      .catch(() => {});
    checkIdentity().then((identity) => {
      if (cancelled) return;
      setIdentityState(identity ? 'checked' : 'unknown');
      if (!identity) return;
      setIdentity(identity);
      go(screenAfterIdentity(screenRef.current, identity));
    });
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === 'i') {
        openDevtools().catch(() => {});
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      cancelled = true;
      offNav();
      offQuit();
      window.removeEventListener('keydown', onKey);
    };
  }, [go, setIdentity]);

  const state = useMemo<FrameState>(
    () => ({ screen, go, signedIn, email, userId, setIdentity }),
    [screen, go, signedIn, email, userId, setIdentity],
  );
  const Current = SCREEN_COMPONENTS[screen];

  return (
    <FrameContext.Provider value={state}>
      <div
        data-identity={identityState}
        style={{ minHeight: '100vh', background: colors.bg, color: colors.text, font: `14px ${font}` }}
      >
        <header
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 16,
            padding: '10px 20px',
            background: colors.surface,
            borderBottom: `1px solid ${colors.border}`,
          }}
        >
          <img src="/icon-lumarest.png" alt="" width={24} height={24} />
          <h1 data-screen={screen} style={{ margin: 0, fontSize: 16, fontWeight: 600, flex: 1 }}>
            {SCREEN_TITLES[screen]}
          </h1>
          {signedIn && <span style={{ color: colors.muted, fontSize: 12 }}>{email}</span>}
          {version && <span style={{ color: colors.muted, fontSize: 12 }}>v{version}</span>}
        </header>
        {!inShell() && (
          // Without the shell there is no application menu; offer the same screens here.
          <nav style={{ display: 'flex', gap: 4, padding: '6px 20px', borderBottom: `1px solid ${colors.border}` }}>
            {SCREENS.filter((s) => s !== 'registration' || !signedIn).map((s) => (
              <button
                key={s}
                type="button"
                onClick={() => go(navTarget(s, signedInRef.current) ?? s)}
                style={{
                  border: 'none',
                  background: s === screen ? '#e3eefb' : 'none',
                  color: s === screen ? colors.accent : colors.text,
                  borderRadius: 6,
                  padding: '4px 10px',
                  cursor: 'pointer',
                  fontSize: 13,
                }}
              >
                {SCREEN_TITLES[s]}
              </button>
            ))}
          </nav>
        )}
        <main style={{ padding: 20, maxWidth: 1200, margin: '0 auto' }}>
          <ScreenBoundary key={screen}>
            <Current />
          </ScreenBoundary>
        </main>
      </div>
    </FrameContext.Provider>
  );
}
