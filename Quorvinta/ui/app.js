// The programme page: waits for the application state, shows the engines' figures, and tells
// the compositor where the programme box is.
(() => {
  const shell = window.__QUORVINTA__;
  const $ = (id) => document.getElementById(id);

  const setStatus = (text, failed) => {
    const status = $('status');
    status.textContent = text;
    status.classList.toggle('failed', !!failed);
  };

  // The box of the programme in the page, as the compositor's input handler reads it.
  const reportCanvas = () => {
    const el = $('main-canvas');
    const r = el.getBoundingClientRect();
    const rect = { x: r.x, y: r.y, width: r.width, height: r.height,
                   top: r.top, right: r.right, bottom: r.bottom, left: r.left };
    const payload = {
      type: 'elementResized',
      key: { canvasId: 'main-canvas' },
      coords: { viewport: { width: window.innerWidth, height: window.innerHeight }, canvasBox: rect },
    };
    shell.emit('graphics-input', payload).catch(() => {});
  };

  const listenFigures = () => {
    shell.listen('frame_info', (e) => { $('fps').textContent = Math.round(e.payload.fps); });
    shell.listen('cpu_usage', (e) => { $('cpu').textContent = e.payload.total.toFixed(1) + ' %'; });
    shell.listen('network_strength', (e) => {
      const p = e.payload;
      $('network').textContent = p.rtt === null ? p.quality : `${p.quality} (${p.rtt} ms)`;
    });
  };

  // The text of a command's rejection: a string as it stands, or the message of the application
  // error's form, {"<Variant>": {"<Kind>": {"message": ...}}} ({"Graph": {"inner": {...}}} for
  // the graph's); nothing for any other value.
  const errorText = (error) => {
    if (typeof error === 'string') return error;
    for (let depth = 0; depth < 3 && error !== null && typeof error === 'object'; depth++) {
      if (typeof error.message === 'string') return error.message;
      const keys = Object.keys(error);
      if (keys.length !== 1) return null;
      error = error[keys[0]];
    }
    return error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : null;
  };

  // Commands as the page calls them: a rejection is an Error carrying the program's text (and the
  // value the program sent, as `value`).
  const invoke = (cmd, args) => shell.invoke(cmd, args).catch((value) => {
    const text = errorText(value);
    throw Object.assign(new Error(text === null ? 'command ' + cmd + ' failed' : text), { value, text });
  });

  // Polls until the state is there; a start-up failure is shown as the program reports it. The
  // state that is not there yet is refused with no text.
  const waitReady = async () => {
    for (;;) {
      try {
        await invoke('is_app_state_ready');
        return true;
      } catch (error) {
        if (error.text) {
          setStatus(error.text, true);
          return false;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  };

  const start = async () => {
    listenFigures();
    new ResizeObserver(reportCanvas).observe($('main-canvas'));
    window.addEventListener('resize', reportCanvas);
    if (await waitReady()) {
      setStatus('Live');
      reportCanvas();
    }
  };

  if (shell) start();
})();
