import { afterEach, describe, expect, it } from 'vitest';
import { optionEntries, translationEntries, translationTable } from '../src/i18n/table';
import { genericFailure, setLocale, translate, translateMessage, translateOption } from '../src/i18n/translate';
import { relayOrigin } from '../src/build-settings';
import { coreTexts, stringLiterals } from './core-texts';

// Core messages that have no English on purpose: in English the generic
// sentence stands for them.
const untranslatedMessages = [
  'Codex 会话数据库版本尚不支持，未更改配置或历史。',
  'Codex 正在写入会话，请稍后重试；原历史保留。',
  '无法备份旧会话元数据，配置与历史未修改。',
  '旧会话元数据不完整；原配置和历史未修改。',
  '旧会话已被其他程序修改，切换未完成；已保留配置和会话恢复记录。',
  '旧会话数据库备份失败，原历史与配置未修改。',
  '此旧会话的 provider 字段不能等长迁移；原历史与分页索引未修改。',
  'Claude Desktop 使用独立的多文件配置适配器。',
  'Harness 使用 YAML 配置适配器。',
  '原配置的 provider 不支持 Responses，配置与历史未切换。',
  '无法保存诊断文件，请选择可写位置。',
  '诊断文件写入失败。',
  '请求无效。',
  '无法生成脱敏摘要。',
  '本地核心暂时不可用，请重新启动应用。',
  '无法打开配置目录。',
  '已有测试正在运行，请等待完成。',
];

// Texts the core shows as they are in both locales: configuration summaries,
// source warnings, redaction markers and environment labels.
const shownVerbatim = [
  'Codex 原生认证',
  'provider helper（未执行）',
  '（未读取变量值）',
  '原生配置字段（值已隐藏）',
  '外部凭据 helper（未执行）',
  'env: ANTHROPIC_API_KEY + ANTHROPIC_AUTH_TOKEN（值已隐藏）',
  'env: ANTHROPIC_API_KEY（值已隐藏）',
  'env: ANTHROPIC_AUTH_TOKEN（值已隐藏）',
  '未观测 / 原生登录',
  '同时发现 ANTHROPIC_API_KEY 与 ANTHROPIC_AUTH_TOKEN，未推断认证优先级。',
  '本文件中的 env.ANTHROPIC_MODEL 优先于 model；摘要展示该覆盖值，未推断其他作用域。',
  'OpenCode schema family 不明确；未合并两种结构，不支持写入。',
  '未观测 / 原生认证（未读取认证文件）',
  '环境引用（未展开）',
  '文件引用（未读取）',
  'provider 配置字段（值已隐藏；未验证 package 支持）',
  '[环境引用，未展开]',
  '[文件引用，未读取]',
  '[无效或未展开的 URL]',
  '[不支持展示的 URL]',
  '本机',
  ' 原生 · ',
  // Opens the file name a reading error ends in; translateMessage keeps it.
  '（文件：',
];

// Messages of the platform's parsers and editors; callers replace most of
// them with their own, and any that reaches a screen reads as the generic
// sentence in English.
const libraryMessages = [
  '待修改字段的路径为空。',
  '修改后的配置与预期不一致，未写入任何改动。',
  'JSON 文本无效',
  'JSONC 文本无效',
  'JSONC 嵌套层级过深',
  '属性列表格式无效。',
  '无法读取属性列表文件。',
  '待修改的 TOML 配置段已不在文档中。',
  'TOML 文本须为 UTF-8 编码。',
  'TOML 嵌套层数过深。',
  'TOML 日期时间无效。',
  'TOML 键已存在。',
  '已有表头的 TOML 配置段不能改为隐式。',
  'TOML 值的修饰只能是空白和行尾注释。',
  'URL 无效',
  '域名无效',
  '无法安全修改此 YAML 节点',
  'YAML 节点含锚点或别名，无法安全修改',
  'YAML 嵌套层级过深',
  'YAML 别名展开过大',
  'YAML 映射的键须为字符串',
  '不支持 YAML 合并键',
  'YAML 映射含重复的键',
  'YAML 标签与取值不符',
  'YAML 文本无效',
];

const placeholders = (s: string) => [...s.matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]).sort();

afterEach(() => setLocale('en'));

describe('translation table', () => {
  it("has 479 unique keys (465 and the command layer's 14), English values and matching placeholders", () => {
    expect(translationEntries.length).toBe(479);
    expect(translationTable.size).toBe(479);
    for (const [key, value] of translationEntries) {
      expect(key, key).toMatch(/[\u3400-\u9FFF]/);
      expect(value, key).not.toMatch(/[\u3400-\u9FFF]/);
      if (value !== '') expect(placeholders(value), key).toEqual(placeholders(key));
    }
  });

  it('translates every core text, except the ones listed as untranslated', () => {
    const listed = new Set([...untranslatedMessages, ...shownVerbatim, ...libraryMessages]);
    const missing = [...coreTexts()].filter(([text]) => !translationTable.has(text) && !listed.has(text));
    expect(missing.map(([text, file]) => `${file}: ${text}`)).toEqual([]);
  });

  it('keeps the untranslated lists apart from the table', () => {
    for (const text of [...untranslatedMessages, ...shownVerbatim, ...libraryMessages]) expect(translationTable.has(text), text).toBe(false);
    expect(untranslatedMessages.length).toBe(17);
  });

  it("reads the core's literals as the compiler does", () => {
    const src = [
      '// "注释一"',
      'f("甲" /* "注释二" */ "乙", \'"\', 1\'000);',
      'auto m = u8"丙\\"丁"; auto r = R"x(戊"己)x";',
      '/* "注释三" */ g("庚\\n");',
    ].join('\n');
    expect(stringLiterals(src)).toEqual(['甲乙', '丙"丁', '戊"己', '庚\n']);
  });

  it('holds the relay origin in the service address key', () => {
    expect(translationTable.get(`本站地址：${relayOrigin}`)).toBe(`Service URL: ${relayOrigin}`);
  });
});

describe('translate', () => {
  it.each<[string, Record<string, unknown> | undefined, string, string]>([
    ['{p0} 安装指南', { p0: 'Codex' }, 'Codex 安装指南', 'Install Codex'],
    ['版本 {p0}', undefined, '版本 {p0}', 'Version {p0}'],
    ['版本 {p0}', { p0: 0 }, '版本 0', 'Version 0'],
    ['版本 {p0}', { p0: null }, '版本 {p0}', 'Version {p0}'],
    ['模型已回复 · {p0} ms', { p0: 1234.5 }, '模型已回复 · 1234.5 ms', 'Model replied · 1234.5 ms'],
    ['当前版本：{p0} · 最新版本：{p1}', { p0: '1', p1: '2' }, '当前版本：1 · 最新版本：2', 'Installed: 1 · Latest: 2'],
    ['个', undefined, '个', ''],
    [' · 上次结果', undefined, ' · 上次结果', ' · Previous result'],
    ['没有条目 {name_1} {p0}', { name_1: 'x' }, '没有条目 x {p0}', '没有条目 x {p0}'],
    ['首页 ', undefined, '首页 ', '首页 '],
  ])('%s', (text, params, zh, en) => {
    setLocale('zh-CN');
    expect(translate(text, params as never)).toBe(zh);
    setLocale('en');
    expect(translate(text, params as never)).toBe(en);
  });
});

describe('translateMessage', () => {
  it.each([
    ['请求无效。', '请求无效。', genericFailure],
    ['本地核心暂时不可用，请重新启动应用。', '本地核心暂时不可用，请重新启动应用。', genericFailure],
    ['应用正在安装更新，请完成后重试。', '应用正在安装更新，请完成后重试。', 'The app is installing an update. Please retry when it finishes.'],
    ['Unsupported web link', 'Unsupported web link', 'Unsupported web link'],
    ['Failed，retry。', 'Failed，retry。', 'Failed，retry。'],
    ['版本 {p0}', '版本 {p0}', 'Version {p0}'],
    // A message naming its file keeps the path, translated around it.
    [
      'JSON 配置格式无效；为保护敏感信息，未返回原始行。（文件：/home/李 雷/.claude/settings.json）',
      'JSON 配置格式无效；为保护敏感信息，未返回原始行。（文件：/home/李 雷/.claude/settings.json）',
      'Invalid JSON configuration. Check the configuration file. (File: /home/李 雷/.claude/settings.json)',
    ],
    ['某个未翻译的错误。（文件：/tmp/a.json）', '某个未翻译的错误。（文件：/tmp/a.json）', `${genericFailure} (File: /tmp/a.json)`],
  ])('%s', (text, zh, en) => {
    setLocale('zh-CN');
    expect(translateMessage(text)).toBe(zh);
    setLocale('en');
    expect(translateMessage(text)).toBe(en);
  });
});

describe('setLocale', () => {
  it('sets language and title and tells subscribers in order', async () => {
    const { subscribeLocale } = await import('../src/i18n/translate');
    const doc = { documentElement: { lang: 'en' }, title: '' };
    (globalThis as any).document = doc;
    const heard: string[] = [];
    const offA = subscribeLocale((l) => heard.push(`a:${l}`));
    const offB = subscribeLocale((l) => heard.push(`b:${l}`));
    try {
      setLocale('zh-CN');
      expect(doc).toEqual({ documentElement: { lang: 'zh-CN' }, title: 'Corvana · 本地 AI 工具管理' });
      offA();
      setLocale('en');
      expect(doc).toEqual({ documentElement: { lang: 'en' }, title: 'Corvana · Local AI tools' });
      expect(heard).toEqual(['a:zh-CN', 'b:zh-CN', 'b:en']);
    } finally {
      offB();
      delete (globalThis as any).document;
    }
  });
});

describe('option words', () => {
  it('an option named "关闭" reads Off, the dialogs\' close button still Close', () => {
    setLocale('en');
    expect(translateOption('关闭')).toBe('Off');
    expect(translateOption('开启')).toBe('On');
    expect(translateOption('当前值：{p0}', { p0: '2' })).toBe('Current value: 2');
    expect(translate('关闭')).toBe('Close');
    setLocale('zh-CN');
    expect(translateOption('关闭')).toBe('关闭');
  });

  it('every option word is a key of the table too, with Chinese keys and English values', () => {
    for (const [key, value] of optionEntries) {
      expect(translationTable.has(key), key).toBe(true);
      expect(value, key).not.toMatch(/[\u3400-\u9FFF]/);
    }
  });
});
