// The names the window calls things by: the product and the six agents, in
// agent order. It imports nothing, so every layer down to the core's preview
// may use it.
export const productName = 'Corvana';

export const agentNames = {
  codex: 'Codex',
  claude_code: 'Claude Code',
  opencode: 'OpenCode',
  deepseek_harness: 'DeepSeek Harness',
  workbuddy: 'WorkBuddy',
  claude_desktop: 'Claude Desktop',
} as const;
