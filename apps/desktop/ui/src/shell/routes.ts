// Pages and their paths: the location hash is "#" and the path, and the path
// is what the core keeps as the page to reopen.
import { agentIds, type AgentId } from '../core/schemas';

export type Page = 'home' | 'settings' | AgentId;

export function routeFromHash(hash: string): Page {
  let rest = hash.startsWith('#') ? hash.slice(1) : hash;
  if (rest.startsWith('/')) rest = rest.slice(1);
  rest = rest
    .replace('agents/', '')
    .replace('claude-desktop', 'claude_desktop')
    .replace('claude-code', 'claude_code')
    .replace('deepseek-harness', 'deepseek_harness');
  if (rest === 'settings' || (agentIds as readonly string[]).includes(rest)) return rest as Page;
  return 'home';
}

export function pathOf(page: Page): string {
  if (page === 'home' || page === 'settings') return `/${page}`;
  return `/agents/${page.replaceAll('_', '-')}`;
}
