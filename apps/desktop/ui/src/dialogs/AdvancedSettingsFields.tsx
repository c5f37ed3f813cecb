// The advanced options of Codex and Claude Code in the profile editor.
import type { AdvancedValues } from '../core/client';
import type { AgentId } from '../core/schemas';
import { translate, translateOption } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';
import {
  attributionPatch,
  attributionState,
  choiceOptions,
  contextWindowPatch,
  oneMillion,
  thresholdMax,
  thresholdPatch,
  valueOf,
  type AdvancedPatch,
  type ChoiceOption,
} from './advancedModel';

export interface AdvancedSettingsFieldsProps {
  agentId: AgentId;
  values: AdvancedValues;
  onChange: (patch: AdvancedPatch) => void;
}

const agentDefault: ChoiceOption = { value: null, label: '沿用 Agent 默认' };
const threeWay: ChoiceOption[] = [agentDefault, { value: '1', label: '开启' }, { value: '0', label: '关闭' }];
const effort: ChoiceOption[] = [
  agentDefault,
  { value: 'auto', label: '自动' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High' },
  { value: 'xhigh', label: 'Xhigh' },
  { value: 'max', label: 'Max' },
];
const toolSearch: ChoiceOption[] = [agentDefault, { value: 'auto', label: '自动' }, { value: 'true', label: '开启' }, { value: 'false', label: '关闭' }];

function ChoiceField({
  id,
  label,
  field,
  values,
  options,
  onChange,
}: {
  id: string;
  label: string;
  field: string;
  values: AdvancedValues;
  options: ChoiceOption[];
  onChange: (patch: AdvancedPatch) => void;
}) {
  const shown = choiceOptions(valueOf(values, field), options);
  const current = JSON.stringify(valueOf(values, field));
  return (
    <div className="advanced-field">
      <label htmlFor={id}>{translate(label)}</label>
      <select id={id} value={current} onChange={(e) => onChange({ [field]: JSON.parse(e.target.value) })}>
        {shown.map((o) => (
          <option key={JSON.stringify(o.value)} value={JSON.stringify(o.value)}>
            {translateOption(o.label, o.params)}
          </option>
        ))}
      </select>
    </div>
  );
}

function CodexFields({ values, onChange }: Omit<AdvancedSettingsFieldsProps, 'agentId'>) {
  const whitelist = valueOf(values, 'custom_model_whitelist');
  const window = valueOf(values, 'model_context_window');
  const threshold = valueOf(values, 'model_auto_compact_token_limit');
  const windowChoice = window === null ? 'default' : window === oneMillion ? '1m' : 'current';
  return (
    <>
      <div className="advanced-field">
        <label htmlFor="advanced-whitelist">{translate('非 GPT 模型白名单')}</label>
        <textarea
          id="advanced-whitelist"
          rows={4}
          maxLength={21000}
          spellCheck={false}
          className="mono"
          placeholder={'codex/gemini-3.8-flash\ndeepseek-flash'}
          aria-describedby="advanced-whitelist-help"
          value={typeof whitelist === 'string' ? whitelist : ''}
          onChange={(e) => onChange({ custom_model_whitelist: e.target.value })}
        />
        <p className="help" id="advanced-whitelist-help">
          {translate(
            'GPT 模型直接填写模型名称，无需加入白名单。其他模型每行填写一个完整名称，需本站支持 Responses 与工具调用；保存并启用后重启 Codex，即可在模型列表选择。',
          )}
        </p>
      </div>
      <p className="help">
        {translate(
          '启用本站时使用 API Key 并备份原凭据，切回时恢复；旧聊天和新聊天会一起跟随所选配置，保留全部历史。切换后请重启 Codex。本站模式下通过普通对话生成压缩摘要，不提供仅限 ChatGPT 登录的账号功能。',
        )}
      </p>
      <div className="advanced-field">
        <label htmlFor="advanced-window">{translate('上下文窗口')}</label>
        <select
          id="advanced-window"
          value={windowChoice}
          onChange={(e) => {
            if (e.target.value !== 'current') onChange(contextWindowPatch(e.target.value as 'default' | '1m'));
          }}
        >
          <option value="default">{translate('沿用 Agent 默认')}</option>
          <option value="1m">1M</option>
          {windowChoice === 'current' && <option value="current">{translate('当前值：{p0}', { p0: String(window) })}</option>}
        </select>
      </div>
      <div className="advanced-field">
        <label htmlFor="advanced-threshold">{translate('自动压缩阈值')}</label>
        <input
          id="advanced-threshold"
          type="number"
          min={1}
          step={1}
          max={thresholdMax(values)}
          placeholder={translate('沿用 Agent 默认')}
          value={typeof threshold === 'number' ? String(threshold) : ''}
          onChange={(e) => onChange(thresholdPatch(e.target.value))}
        />
      </div>
      <p className="help">{translate('1M 需要模型和本站接口支持；设置不会扩展模型本身的容量。')}</p>
    </>
  );
}

function ClaudeCodeFields({ values, onChange }: Omit<AdvancedSettingsFieldsProps, 'agentId'>) {
  const state = attributionState(values);
  return (
    <>
      <div className="advanced-field">
        <label htmlFor="advanced-attribution">{translate('隐藏提交与 PR 的 AI 署名')}</label>
        <select id="advanced-attribution" value={state} onChange={(e) => onChange(attributionPatch(e.target.value as 'hide' | 'default'))}>
          {state === 'current' && <option value="current">{translate('保留当前自定义署名')}</option>}
          <option value="default">{translate('沿用 Agent 默认')}</option>
          <option value="hide">{translate('隐藏署名及会话链接')}</option>
        </select>
      </div>
      <ChoiceField id="advanced-effort" label="思考等级" field="env.CLAUDE_CODE_EFFORT_LEVEL" values={values} options={effort} onChange={onChange} />
      <p className="help">{translate('可用思考等级取决于模型；不支持的等级可能被接口拒绝。')}</p>
      <ChoiceField
        id="advanced-autoupdate"
        label="禁用 Claude Code 自动升级"
        field="env.DISABLE_AUTOUPDATER"
        values={values}
        options={threeWay}
        onChange={onChange}
      />
      <details className="advanced-compat">
        <summary>{translate('实验与兼容选项')}</summary>
        <ChoiceField
          id="advanced-teams"
          label="Teammates 团队模式"
          field="env.CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS"
          values={values}
          options={threeWay}
          onChange={onChange}
        />
        <p className="help">{translate('实验功能，会启动多个 Agent 并增加用量。')}</p>
        <ChoiceField id="advanced-tool-search" label="Tool Search" field="env.ENABLE_TOOL_SEARCH" values={values} options={toolSearch} onChange={onChange} />
        <p className="help">{translate('开启前需确认本站支持 tool_reference；不支持时请求会失败。')}</p>
        <ChoiceField
          id="advanced-artifact"
          label="禁用 Artifact 工具"
          field="env.CLAUDE_CODE_DISABLE_ARTIFACT"
          values={values}
          options={threeWay}
          onChange={onChange}
        />
        <p className="help">{translate('此兼容开关需 Claude Code 版本支持，适用于 Artifact 工具格式导致的接口错误。')}</p>
      </details>
    </>
  );
}

export function AdvancedSettingsFields({ agentId, values, onChange }: AdvancedSettingsFieldsProps) {
  useLocale();
  if (agentId !== 'codex' && agentId !== 'claude_code') return null;
  return (
    <details className="advanced-settings">
      <summary>{translate('高级设置')}</summary>
      <p className="help">{translate('已读取现有值。只修改你调整的选项，启用本站配置时生效；恢复原配置时一并还原。')}</p>
      {agentId === 'codex' ? <CodexFields values={values} onChange={onChange} /> : <ClaudeCodeFields values={values} onChange={onChange} />}
    </details>
  );
}
