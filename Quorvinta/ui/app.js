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

  // Polls until the state is there; a start-up failure is shown as the program reports it.
  const waitReady = async () => {
    for (;;) {
      try {
        await shell.invoke('is_app_state_ready');
        return true;
      } catch (error) {
        if (error && error.message) {
          setStatus(error.message, true);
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
