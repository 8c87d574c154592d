// Application information from the shell, loaded on demand (the About screen).
import { inShell, shellCall } from './shell';

declare const __APP_VERSION__: string;

export async function getVersion(): Promise<string> {
  if (inShell()) return shellCall<string>('app.version');
  return __APP_VERSION__;
}

export async function getName(): Promise<string> {
  return 'Lumarest';
}
