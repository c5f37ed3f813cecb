// The agents' marks and the product's ("site"). Each is an asset of its own
// except OpenCode's, which is small enough to travel inside the script.
// Claude Code and Claude Desktop share one mark.
import claude from '../assets/claude.png';
import codex from '../assets/codex.png';
import corvana from '../assets/corvana.png';
import deepseek from '../assets/deepseek.png';
import opencode from '../assets/opencode.png?inline';
import workbuddy from '../assets/workbuddy.png';
import type { AgentId } from '../core/schemas';

export const brandImages: Readonly<Record<AgentId | 'site', string>> = {
  codex,
  claude_code: claude,
  opencode,
  deepseek_harness: deepseek,
  workbuddy,
  claude_desktop: claude,
  site: corvana,
};
