// Reads the repository's build-settings.json for the Vite build and the tests.
// ORTAVI_RELAY_ORIGIN (set by CMake from its cache variable) overrides the
// file's origin so the page and the core are always built for one site.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export interface BuildSettings {
  relayOrigin: string;
  publicPages: Record<string, string>;
}

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');

export function loadBuildSettings(): BuildSettings {
  const file = process.env.ORTAVI_BUILD_SETTINGS ?? resolve(repoRoot, 'build-settings.json');
  const settings = JSON.parse(readFileSync(file, 'utf8')) as BuildSettings;
  const origin = process.env.ORTAVI_RELAY_ORIGIN;
  if (origin) settings.relayOrigin = origin;
  if (!/^https?:\/\/[^/?#]+$/.test(settings.relayOrigin)) {
    throw new Error(`relayOrigin must be a scheme and host: ${settings.relayOrigin}`);
  }
  return settings;
}

export const contentSecurityPolicy = readFileSync(resolve(here, 'content-security-policy.txt'), 'utf8').trim();
