#!/usr/bin/python3
"""Draws the crest's monogram, the initials "T" and "S", from the wordmark font,
so that crest and wordmark share their letterforms, and writes the outline into
the start page's `cr-mono` path. Run by hand after make_wordmark_font.sh.

The S is set a little smaller and tucked under the right arm of the T; the pair
is then scaled to fill the monogram box of the crest exactly."""
import re
import sys
from pathlib import Path

from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

ROOT = Path(__file__).resolve().parent.parent
FONT = ROOT / 'assets-src' / 'wordmark-600.woff2'
PAGE = ROOT / 'dist' / 'index.html'
BOX = (13.81, 16.96, 49.43, 47.24)  # left, top, right, bottom in the crest's view box
S_SCALE = 0.75  # the S's size against the T's


def bounds(glyphs, name, transform):
    pen = BoundsPen(glyphs)
    glyphs[name].draw(TransformPen(pen, transform))
    return pen.bounds


def main():
    font = TTFont(FONT)
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    t_name, s_name = cmap[ord('T')], cmap[ord('S')]

    t_box = bounds(glyphs, t_name, (1, 0, 0, 1, 0, 0))
    s_box = bounds(glyphs, s_name, (S_SCALE, 0, 0, S_SCALE, 0, 0))
    height = t_box[3] - min(t_box[1], s_box[1])
    # Place the S so that the pair has the box's proportions: its right edge
    # sits at the width that the box's aspect asks for.
    aspect = (BOX[2] - BOX[0]) / (BOX[3] - BOX[1])
    s_dx = t_box[0] + aspect * height - s_box[2]

    # Font units grow upwards; the view box grows downwards.
    left, bottom = t_box[0], min(t_box[1], s_box[1])
    scale = (BOX[3] - BOX[1]) / height
    def place(glyph_scale, dx):
        return (glyph_scale * scale, 0, 0, -glyph_scale * scale,
                BOX[0] + (dx - left) * scale, BOX[3] + bottom * scale)

    pen = SVGPathPen(glyphs, ntos=lambda v: ('%.2f' % v).rstrip('0').rstrip('.'))
    glyphs[t_name].draw(TransformPen(pen, place(1, 0)))
    glyphs[s_name].draw(TransformPen(pen, place(S_SCALE, s_dx)))
    path = pen.getCommands()

    html = PAGE.read_text(encoding='utf-8')
    html, count = re.subn(r'(<path class="cr-mono" fill="url\(#twa-tw\)" d=")[^"]*(")',
                          lambda m: m.group(1) + path + m.group(2), html)
    if count != 1:
        sys.exit('index.html: expected one cr-mono path, found %d' % count)
    PAGE.write_text(html, encoding='utf-8')
    print(path)


if __name__ == '__main__':
    main()
