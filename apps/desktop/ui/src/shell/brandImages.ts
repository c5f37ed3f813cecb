// The agents' marks and the product's ("site"), as data: URLs: the page's
// first frame, built into index.html, has them complete when it is parsed,
// and the script draws the same. Claude Code and Claude Desktop share one mark.
import claude from '../assets/claude.png?inline';
import codex from '../assets/codex.png?inline';
import corvana from '../assets/corvana.png?inline';
import deepseek from '../assets/deepseek.png?inline';
import opencode from '../assets/opencode.png?inline';
import workbuddy from '../assets/workbuddy.png?inline';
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
