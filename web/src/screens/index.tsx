// One entry per screen of the frame: its title and its component. Screens replace their
// placeholder here as they are built.
import type { ComponentType } from 'react';
import type { Screen } from '../frame/nav';
import { AboutWithVerification } from '../backup/AboutWithVerification';
import { QueueScreen } from '../backup/QueueScreen';
import { SettingsScreen } from '../backup/SettingsScreen';
import { WatchedFoldersScreen } from '../backup/WatchedFoldersScreen';
import { Placeholder } from './Placeholder';

export const SCREEN_TITLES: Record<Screen, string> = {
  registration: 'Sign in',
  account: 'Account',
  devices: 'Devices',
  watches: 'Watched Folders',
  settings: 'Settings',
  queue: 'Queue',
  restore: 'Restore',
  about: 'About',
  feedback: 'Feedback',
};

const placeholder = (screen: Screen): ComponentType => {
  const P = () => <Placeholder title={SCREEN_TITLES[screen]} />;
  P.displayName = `Placeholder(${screen})`;
  return P;
};

export const SCREEN_COMPONENTS: Record<Screen, ComponentType> = {
  registration: placeholder('registration'),
  account: placeholder('account'),
  devices: placeholder('devices'),
  watches: WatchedFoldersScreen,
  settings: SettingsScreen,
  queue: QueueScreen,
  restore: placeholder('restore'),
  about: AboutWithVerification,
  feedback: placeholder('feedback'),
};
