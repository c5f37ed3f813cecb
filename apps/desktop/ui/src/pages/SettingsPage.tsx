// Settings: the two switches, the version and the diagnostics export.
import type { ReactNode } from 'react';
import { Download, KeyRound } from 'lucide-react';
import type { Settings } from '../core/schemas';
import { translate } from '../i18n/translate';
import { useShell } from '../shell/context';

const switches: ReadonlyArray<readonly [keyof Pick<Settings, 'scanOnStartup' | 'rememberPage'>, string, string]> = [
  ['scanOnStartup', '启动时检测 Agent', '读取安装状态、版本和当前配置。'],
  ['rememberPage', '记住上次页面', '下次打开时回到当前工具。'],
];

export function SettingsPage({ updatePanel }: { updatePanel?: ReactNode }) {
  const shell = useShell();
  const settings = shell.workspace?.settings;
  const exportDiagnostics = () => {
    shell.client.exportDiagnostics().then((saved) => {
      if (saved) shell.showToast(translate('诊断信息已导出。'));
    }, shell.reportFailure);
  };
  return (
    <>
      <div className="pagehead">
        <div>
          <h1>{translate('设置')}</h1>
          <p>{translate('让工作空间符合你的使用习惯。')}</p>
        </div>
      </div>
      <div className="card settings-card">
        {switches.map(([key, title, help]) => (
          <label className="setting" key={key}>
            <span>
              <strong>{translate(title)}</strong>
              <span className="muted">{translate(help)}</span>
            </span>
            <input
              type="checkbox"
              aria-label={translate(title)}
              checked={settings?.[key] ?? false}
              disabled={shell.savingSettings}
              onChange={(e) => shell.applySettings({ [key]: e.target.checked })}
            />
          </label>
        ))}
        <div className="setting">
          <span>
            <strong>{translate('应用版本')}</strong>
          </span>
          <span className="num">
            {shell.workspace?.appVersion}
            {shell.updateAvailable && <span className="update-badge">{translate('有更新')}</span>}
          </span>
        </div>
        <div className="setting">
          <span>
            <strong>{translate('诊断信息')}</strong>
            <span className="muted">{translate('导出版本和运行状态，便于排查问题。')}</span>
          </span>
          <button type="button" className="button" disabled={!shell.desktop} onClick={exportDiagnostics}>
            <Download className="icon" aria-hidden="true" />
            {translate('导出')}
          </button>
        </div>
      </div>
      {updatePanel}
      <p className="page-note">
        <KeyRound className="icon" aria-hidden="true" />
        {translate('API Key 与模型在每个 Agent 的配置卡片中单独设置。')}
      </p>
    </>
  );
}
