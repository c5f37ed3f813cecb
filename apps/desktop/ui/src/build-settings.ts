// Addresses fixed when the user interface is built. The values come from the
// repository's build-settings.json, the same file CMake reads for the core's
// relay origin, so the page refuses a core built for another site.

declare const __ORTAVI_BUILD_SETTINGS__: {
  relayOrigin: string;
  publicPages: Record<string, string>;
};

export const buildSettings = __ORTAVI_BUILD_SETTINGS__;

export const relayOrigin: string = buildSettings.relayOrigin;
export const usageEndpoint: string = `${relayOrigin}/api/usage/token/`;

// The public page opened for `openOfficial` in browser preview.
export function publicPage(destination: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(buildSettings.publicPages, destination) ? buildSettings.publicPages[destination] : undefined;
}
