// Stand-in page until the web UI is built: shows whether the shell is there.
const status = document.getElementById('status');
status.textContent = window.__ORTAVI_DESKTOP__ ? 'Desktop shell ready.' : 'Not inside the desktop shell.';
document.body.dataset.ready = '1';
