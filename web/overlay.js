// The annotation overlay: a transparent page laid over the user's own shared
// region, showing the marks the others draw on the share and, while the pen
// is on, taking the user's own strokes (the window lets the mouse through
// otherwise).
'use strict';

const canvas = document.getElementById('marks');
let snapshot = null;
let revision = 0;
const penOn = () => !!(snapshot && snapshot.share && snapshot.share.marks === 'pen');
// The window covers exactly the shared region: the picture is the whole page.
const marks = new window.QevMarks(canvas, () => ({x: 0, y: 0, width: canvas.clientWidth, height: canvas.clientHeight}),
  () => snapshot && snapshot.me && snapshot.me.id);
marks.attachPen(canvas, penOn);

function render(s) {
  if (!s || typeof s.revision !== 'number' || s.revision < revision) return;
  const before = snapshot && snapshot.share ? snapshot.share.id : undefined;
  revision = s.revision;
  snapshot = s;
  // Another share starts without the last one's marks.
  if (s.share && s.share.id !== before && before !== undefined) marks.clear();
  document.body.classList.toggle('pen', penOn());
}

new ResizeObserver(() => marks.draw()).observe(canvas);

// For checks from outside: a pixel of the drawn marks, [r, g, b, a].
window.qevOverlay = {
  pixel(fx, fy) {
    const x = Math.min(canvas.width - 1, Math.floor(fx * canvas.width));
    const y = Math.min(canvas.height - 1, Math.floor(fy * canvas.height));
    return Array.from(canvas.getContext('2d').getImageData(x, y, 1, 1).data);
  },
  strokes: () => marks.strokes.size,
};

window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, () => {});
