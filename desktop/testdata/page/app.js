// A stand-in page for the program's own tests: shows whether the bridge answers.
(function () {
  const state = document.getElementById('state');
  const bridge = window.__QUOREL_BRIDGE__ || {};
  const hash = new URLSearchParams(location.hash.slice(1));
  const token = bridge.token || hash.get('token') || '';
  if (hash.get('token')) history.replaceState(null, '', location.pathname + location.search);
  const view = new URLSearchParams(location.search).get('window') || 'main';
  document.getElementById('title').textContent = 'quorel — ' + view;
  fetch('/__quorel/call/AppVersion', {
    method: 'POST',
    headers: { 'X-Quorel-Token': token, 'Content-Type': 'application/json' },
    body: '[]',
  })
    .then((r) => r.json())
    .then((a) => { state.textContent = a.ok ? 'bridge ok ' + a.result.version : 'bridge error ' + a.error; })
    .catch((e) => { state.textContent = 'bridge failed ' + e; });
})();
