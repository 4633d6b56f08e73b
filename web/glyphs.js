// The signs of the call's pages (reactions, the mute mark) come from the
// colour emoji font (Noto Color Emoji, a dependency of the package). Where no
// font draws them they would show as empty boxes: the page is then marked
// "no-emoji" and shows each sign's word instead. A sign's word is also its
// text on hover.
'use strict';

(() => {
  const WORDS = new Map([
    ['👍', 'Gefällt mir'], ['❤', 'Herz'], ['😂', 'Lachen'], ['🎉', 'Feiern'], ['👏', 'Applaus'],
    ['🤯', 'Verblüfft'], ['🔇', 'stumm'],
  ]);
  // Without its variation selector: "❤️" and "❤" are one sign.
  const word = (sign) => WORDS.get(String(sign).replace(/\uFE0F/g, '')) || null;

  // A colour font draws the thumb in colour; a missing glyph comes out as a
  // box in the fill colour, or as nothing.
  function drawnInColour() {
    const c = document.createElement('canvas');
    c.width = 40;
    c.height = 40;
    const g = c.getContext('2d');
    if (!g) return false;
    g.fillStyle = '#000';
    g.textBaseline = 'top';
    g.font = '28px "Noto Color Emoji"';
    g.fillText('👍', 4, 4);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) > 64) return true;
    }
    return false;
  }

  const emoji = drawnInColour();
  document.documentElement.classList.toggle('no-emoji', !emoji);

  window.QevGlyphs = {
    emoji,
    word,
    // What to show for a sign: itself, or its word where no font draws it.
    shown: (sign) => (emoji ? String(sign) : word(sign) || String(sign)),
    // Every element of class "glyph" carries its word on hover, and shows it
    // in place of the sign where no font draws one.
    label(root) {
      for (const e of (root || document).querySelectorAll('.glyph')) {
        const sign = e.dataset.sign || e.textContent;
        const w = word(sign);
        if (!w) continue;
        e.dataset.sign = sign;
        e.title = w;
        e.setAttribute('aria-label', w);
        if (!emoji) e.textContent = w;
      }
    },
  };
  window.QevGlyphs.label();
})();
