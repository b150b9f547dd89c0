#!/usr/bin/env python3
"""Builds the TrueType files the page names.

Seven come from the fontsource WOFF files: fontsource cuts each face into
subsets by script; one file per face merges the subsets the page's languages
need (Latin, Latin Extended for Turkish, Cyrillic for Russian, Vietnamese), so
no letter of theirs falls back to a system font. A family without one of these
subsets is merged from those it has.

Neither family has Arabic letters, and a computer need not have a colour emoji
font, so two more faces come from Debian's Noto packages, cut down to what the
page shows: Noto Sans Arabic (regular and bold) for Arabic, and the few emoji
of the page's texts from Noto Color Emoji.
"""
import sys
from pathlib import Path

from fontTools import subset
from fontTools.merge import Merger
from fontTools.ttLib import TTFont

FONTS = [
    ("font-1.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 400),
    ("font-2.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 500),
    ("font-3.ttf", "@fontsource/jetbrains-mono", "jetbrains-mono", 700),
    ("font-4.ttf", "@fontsource/space-grotesk", "space-grotesk", 400),
    ("font-5.ttf", "@fontsource/space-grotesk", "space-grotesk", 500),
    ("font-6.ttf", "@fontsource/space-grotesk", "space-grotesk", 600),
    ("font-7.ttf", "@fontsource/space-grotesk", "space-grotesk", 700),
]
# Latin first: where two subsets map the same character, the first one wins.
SUBSETS = ["latin", "latin-ext", "cyrillic", "vietnamese"]

NOTO = Path("/usr/share/fonts/truetype/noto")
# Arabic, its supplements and presentation forms, the Arabic-Indic digits'
# companions and the joiners and marks Arabic text carries.
ARABIC = [*range(0x0600, 0x0700), *range(0x0750, 0x0780), *range(0x08A0, 0x0900), *range(0xFB50, 0xFE00),
          *range(0xFE70, 0xFF00), 0x200C, 0x200D, 0x200E, 0x200F, 0x2068, 0x2069, 0x00A0, 0x0020]
# The emoji of the page's texts (the variation selector picks their colour form).
EMOJI = [0x274C, 0x1F389, 0x1F504, 0x1F512, 0xFE0F]
NOTO_FACES = [
    ("font-8.ttf", "fonts-noto-core", "NotoSansArabic-Regular.ttf", ARABIC),
    ("font-9.ttf", "fonts-noto-core", "NotoSansArabic-Bold.ttf", ARABIC),
    ("font-10.ttf", "fonts-noto-color-emoji", "NotoColorEmoji.ttf", EMOJI),
]


def noto_face(package: str, file: str, characters: list) -> TTFont:
    source = NOTO / file
    if not source.is_file():
        raise FileNotFoundError(f"{source} (Debian package {package})")
    font = TTFont(str(source))
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    cutter = subset.Subsetter(options)
    cutter.populate(unicodes=characters)
    cutter.subset(font)
    return font


def merged_face(files: Path, family: str, weight: int, scratch: Path) -> TTFont:
    parts = []
    for subset in SUBSETS:
        source = files / f"{family}-{subset}-{weight}-normal.woff"
        if not source.is_file():
            if subset == "latin":
                raise FileNotFoundError(source)
            continue
        font = TTFont(str(source))
        font.flavor = None
        part = scratch / f"{family}-{subset}-{weight}.ttf"
        font.save(str(part))
        parts.append(str(part))
    if len(parts) == 1:
        return TTFont(parts[0])
    return Merger().merge(parts)


def main() -> int:
    modules, out = Path(sys.argv[1]), Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    scratch = out / "subsets"
    scratch.mkdir(exist_ok=True)
    try:
        for name, package, family, weight in FONTS:
            font = merged_face(modules / package / "files", family, weight, scratch)
            font.save(str(out / name), reorderTables=True)
        for name, package, file, characters in NOTO_FACES:
            noto_face(package, file, characters).save(str(out / name), reorderTables=True)
    finally:
        for part in scratch.iterdir():
            part.unlink()
        scratch.rmdir()
    return 0


if __name__ == "__main__":
    sys.exit(main())
