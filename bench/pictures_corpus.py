"""The picture-heavy PDFs of bench/compress_pictures.sh, made from fixed
seeds so every run builds the same pages and pictures (the bytes of the
PDFs still vary with the folder, through names taken from paths): photos,
scans and screenshots drawn with numpy and Pillow, pages composed with
reportlab (text, bookmarks, links, form fields), photo pages put together
with img2pdf, a CMYK photo from ImageMagick and "scans" rendered by
pdftoppm.

    python3 bench/pictures_corpus.py OUT_DIR [NAME.pdf ...]

Writes OUT_DIR/*.pdf and, last, OUT_DIR/COMPLETE holding VERSION; a folder
that has it is taken as it is. With names, makes only those files again
(while working on one) and leaves COMPLETE alone."""
import os, random, shutil, subprocess, sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont
from reportlab import rl_config
from reportlab.lib.colors import Color, HexColor
from reportlab.lib.pagesizes import A4, landscape
from reportlab.lib.units import cm, inch
from reportlab.pdfbase.pdfmetrics import stringWidth
from reportlab.pdfgen import canvas

OUT = sys.argv[1]
WORK = os.path.join(OUT, "work")
FONTS = "/usr/share/fonts/truetype/dejavu/"
A4_300 = (2480, 3508)  # an A4 page in pixels at 300 per inch

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which "
         "but have an they you were her she there been one all we their has would when if so no will "
         "more about can said up out what some into than them only other time new these two may first "
         "then do any like my now over such our man me even most made after also did many before must "
         "through back years where much your way well down should because each just those people how "
         "too little state good very make world still own see men work long get here between both life "
         "being under never day same another know while last might great old year off come since "
         "against go came right used take three village harbour survey council ledger invoice meeting "
         "quarterly measurement river station engine library garden committee delivery account").split()


def say(*what):
    print("  corpus:", *what, flush=True)


def sentence(rng, n=None):
    words = [rng.choice(WORDS) for _ in range(n or rng.randint(6, 16))]
    return " ".join(words).capitalize() + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng) for _ in range(sentences))


def wrap(text, font, size, width):
    """`text` broken into lines no wider than `width` points."""
    lines, line = [], ""
    for word in text.split():
        trial = (line + " " + word).strip()
        if line and stringWidth(trial, font, size) > width:
            lines.append(line)
            line = word
        else:
            line = trial
    return lines + ([line] if line else [])


# ------------------------------------------------------------------ pictures

def field(rng, w, h, cells, channels):
    """Smooth noise: a `cells`-wide random grid scaled up to w x h."""
    ch = max(2, round(cells * h / w))
    small = (rng.random((ch, cells, channels)) * 255).astype(np.uint8)
    img = Image.fromarray(small[:, :, 0] if channels == 1 else small)
    return np.asarray(img.resize((w, h), Image.BICUBIC), np.float32).reshape(h, w, channels) / 255


def photo(seed, w, h):
    """A landscape-like colour photo: a sky over ground, both textured at
    several scales, some sharp-edged shapes, soft light and film grain."""
    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    tex = sum(field(rng, w, h, c, 1) * a for c, a in ((4, .5), (11, .25), (29, .13), (80, .07), (240, .05)))
    y = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
    horizon = pick.uniform(.35, .6)
    sky = np.array([pick.uniform(.3, .6), pick.uniform(.5, .75), pick.uniform(.8, 1)], np.float32)
    ground = np.array([pick.uniform(.25, .5), pick.uniform(.3, .55), pick.uniform(.1, .3)], np.float32)
    blend = 1 / (1 + np.exp((y - horizon) * 40))
    img = (blend * sky * (0.8 + 0.4 * y) + (1 - blend) * ground * (0.5 + tex * 1.2))
    img = img + (tex - .5) * 0.25 * blend
    img = np.clip(img, 0, 1) * 255

    shapes = Image.new("RGBA", (w, h))
    d = ImageDraw.Draw(shapes)
    for _ in range(pick.randint(6, 14)):
        cx, cy = pick.uniform(0, w), pick.uniform(horizon * h, h)
        r = pick.uniform(.03, .15) * w
        colour = tuple(pick.randint(20, 200) for _ in range(3)) + (pick.randint(160, 255),)
        if pick.random() < .5:
            d.ellipse((cx - r, cy - r * .7, cx + r, cy + r * .7), fill=colour)
        else:
            d.polygon([(cx - r, cy + r), (cx, cy - 1.5 * r), (cx + r, cy + r)], fill=colour)
    shapes = shapes.filter(ImageFilter.GaussianBlur(max(1, w // 1500)))
    base = Image.fromarray(img.astype(np.uint8))
    base = Image.alpha_composite(base.convert("RGBA"), shapes).convert("RGB")
    arr = np.asarray(base, np.float32)
    arr *= (0.75 + 0.5 * field(rng, w, h, 3, 1))  # uneven light
    arr *= (0.92 + 0.16 * field(rng, w, h, max(8, w // 10), 1))  # fine texture
    arr += rng.normal(0, 3.5, (h, w, 1)).astype(np.float32)  # grain
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def screenshot(seed, w=1920, h=1080):
    """A flat application window: title bar, side list, buttons, a table and
    a line chart, as a screenshot PNG holds it."""
    pick = random.Random(seed)
    img = Image.new("RGB", (w, h), (246, 247, 249))
    d = ImageDraw.Draw(img)
    sans = ImageFont.truetype(FONTS + "DejaVuSans.ttf", 22)
    bold = ImageFont.truetype(FONTS + "DejaVuSans-Bold.ttf", 26)
    accent = pick.choice([(38, 110, 200), (200, 70, 60), (40, 150, 100), (130, 80, 190)])
    d.rectangle((0, 0, w, 56), fill=(40, 44, 52))
    d.text((24, 14), sentence(pick, 4)[:-1], font=bold, fill=(235, 235, 235))
    d.rectangle((0, 56, 340, h), fill=(228, 231, 236))
    for i in range(14):
        if i == 3:
            d.rectangle((0, 80 + i * 48, 340, 124 + i * 48), fill=accent)
        d.text((28, 90 + i * 48), " ".join(pick.choice(WORDS) for _ in range(2)).title(), font=sans,
               fill=(255, 255, 255) if i == 3 else (50, 50, 50))
    for i in range(4):
        x = 380 + i * 200
        d.rounded_rectangle((x, 80, x + 180, 130), 8, fill=accent if i == 0 else (255, 255, 255),
                            outline=accent)
        d.text((x + 20, 92), pick.choice(WORDS).title(), font=sans,
               fill=(255, 255, 255) if i == 0 else accent)
    for r in range(12):
        y = 160 + r * 40
        d.rectangle((380, y, 1100, y + 39), fill=(255, 255, 255) if r % 2 else (238, 240, 244))
        for c in range(3):
            d.text((392 + c * 240, y + 8), pick.choice(WORDS) if c < 2 else "%d.%02d"
                   % (pick.randint(1, 999), pick.randint(0, 99)), font=sans, fill=(30, 30, 30))
    d.rectangle((1140, 160, w - 40, 640), fill=(255, 255, 255), outline=(200, 200, 200))
    for s in range(3):
        pts, v = [], pick.uniform(200, 400)
        for i in range(30):
            v = min(620, max(180, v + pick.uniform(-40, 40)))
            pts.append((1160 + i * 24, v))
        d.line(pts, fill=[accent, (230, 150, 30), (120, 120, 120)][s], width=4)
    for i in range(6):
        d.text((380, 680 + i * 40), sentence(pick, 12), font=sans, fill=(60, 60, 60))
    return img


def scanify(path_pnm, seed, grey):
    """A rendered page made to look scanned: a tinted, uneven paper, ink a
    little soft, sensor noise."""
    rng = np.random.default_rng(seed)
    img = Image.open(path_pnm)
    arr = np.asarray(img, np.float32)
    h, w = arr.shape[:2]
    arr = np.asarray(Image.fromarray(arr.astype(np.uint8)).filter(ImageFilter.GaussianBlur(0.8)),
                     np.float32)
    paper = 236 + 12 * field(rng, w, h, 6, 1)
    if grey:
        arr = arr * (paper[:, :, 0] / 255)
        arr += rng.normal(0, 2.5, (h, w)).astype(np.float32)
    else:
        arr = arr * (paper / 255) * np.array([1, .98, .92], np.float32)
        arr += rng.normal(0, 2.5, (h, w, 1)).astype(np.float32)
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def jpeg(img, path, quality):
    img.save(path, "JPEG", quality=quality, subsampling=0 if quality >= 90 else 2)
    return path


# ---------------------------------------------------------------- documents

def text_page(c, rng, top, bottom, size=10.5, left=2.2 * cm, right=A4[0] - 2.2 * cm, font="Times-Roman",
              mode=0, heading=None):
    """Fills the page from `top` down to `bottom` with paragraphs; gives the
    lines drawn."""
    y = top
    if heading:
        t = c.beginText(left, y)
        t.setTextRenderMode(mode)
        t.setFont("Helvetica-Bold", 16)
        t.textLine(heading)
        c.drawText(t)
        y -= 28
    t = c.beginText(left, y)
    t.setTextRenderMode(mode)
    t.setFont(font, size)
    t.setLeading(size * 1.35)
    while True:
        for line in wrap(paragraph(rng, rng.randint(3, 6)), font, size, right - left):
            if t.getY() < bottom:
                c.drawText(t)
                return
            t.textLine(line)
        t.textLine("")


def render(pdf, ppi, grey, stem):
    """The first page of `pdf` rendered by pdftoppm; gives the file's path."""
    subprocess.run(["pdftoppm", "-r", str(ppi), "-singlefile"] + (["-gray"] if grey else [])
                   + [pdf, stem], check=True)
    return stem + (".pgm" if grey else ".ppm")


def photos_300():
    files = [jpeg(photo(100 + i, *A4_300), os.path.join(WORK, "p300-%d.jpg" % i), 90) for i in range(6)]
    subprocess.run(["img2pdf", "--nodate", "--imgsize", "300dpi", "-o", os.path.join(OUT, "photos-300.pdf")] + files,
                   check=True)


def report():
    rng = random.Random(2)
    logo = Image.new("RGBA", (600, 200))
    d = ImageDraw.Draw(logo)
    d.ellipse((10, 10, 190, 190), fill=(30, 100, 190, 255))
    d.ellipse((60, 60, 140, 140), fill=(255, 255, 255, 0))
    d.text((220, 60), "Northfield", font=ImageFont.truetype(FONTS + "DejaVuSans-Bold.ttf", 64),
           fill=(30, 60, 110, 255))
    logo = logo.filter(ImageFilter.GaussianBlur(.6))
    logo.save(os.path.join(WORK, "logo.png"))
    c = canvas.Canvas(os.path.join(OUT, "report.pdf"), pagesize=A4, pageCompression=1)
    c.setTitle("Quarterly field report")
    W, H = A4
    pages = 8
    for p in range(pages):
        c.bookmarkPage("p%d" % p)
        c.addOutlineEntry("Section %d: %s" % (p + 1, sentence(rng, 3)[:-1]), "p%d" % p, 0)
        c.drawImage(os.path.join(WORK, "logo.png"), 2.2 * cm, H - 2.6 * cm, 4.5 * cm, 1.5 * cm, mask="auto")
        c.setFont("Helvetica", 8)
        c.drawRightString(W - 2.2 * cm, H - 2 * cm, "Page %d of %d" % (p + 1, pages))
        y = H - 4 * cm
        shots = 2 + p % 2
        for i in range(shots):
            w_in, h_in = (6.3, 2.9) if shots == 2 else (3.05, 2.3)
            ppi = 200 + 25 * ((p + i) % 3)
            img = photo(200 + p * 3 + i, int(w_in * ppi), int(h_in * ppi))
            f = jpeg(img, os.path.join(WORK, "rep-%d-%d.jpg" % (p, i)), 88)
            if shots == 2:
                x, y = 2.2 * cm, y - h_in * inch
                c.drawImage(f, x, y, w_in * inch, h_in * inch)
                c.setFont("Helvetica-Oblique", 8)
                c.drawString(x, y - 10, "Figure %d.%d  %s" % (p + 1, i + 1, sentence(rng, 6)))
                y -= 0.7 * cm
            else:
                x = 2.2 * cm + (i % 2) * 3.25 * inch
                if i == 2:
                    x, y = 2.2 * cm, y - 2.3 * inch - 0.9 * cm
                c.drawImage(f, x, y - h_in * inch if i < 2 else y, w_in * inch, h_in * inch)
        if shots == 3:
            y -= 0.6 * cm
        c.bookmarkPage("p%d-notes" % p)
        c.addOutlineEntry("Notes", "p%d-notes" % p, 1)
        text_page(c, rng, y - 0.8 * cm, 3 * cm, size=10, heading="%d.1 Observations" % (p + 1))
        c.setFont("Helvetica", 9)
        c.setFillColor(HexColor("#1a5fb4"))
        link = "https://example.org/field/%d" % (p + 1)
        c.drawString(2.2 * cm, 2 * cm, link)
        c.linkURL(link, (2.2 * cm, 1.9 * cm, 9 * cm, 2.4 * cm), relative=0)
        c.drawString(12 * cm, 2 * cm, "Back to section 1")
        c.linkAbsolute("", "p0", (12 * cm, 1.9 * cm, 16 * cm, 2.4 * cm))
        c.setFillColor(Color(0, 0, 0))
        c.showPage()
    c.save()


def scans_grey():
    """Text pages as a scanner with text recognition writes them: a grey
    300 ppi JPEG per page, and under it the text, invisible."""
    out = canvas.Canvas(os.path.join(OUT, "scan-grey.pdf"), pagesize=A4, pageCompression=1)
    for p in range(10):
        def write(c, mode):
            text_page(c, random.Random(300 + p), A4[1] - 2.5 * cm, 2.5 * cm, size=11,
                      heading="Minutes of the meeting, item %d" % (p + 1), mode=mode)
            c.showPage()
        # The page printed, then scanned; the same text laid invisibly over
        # the scan, as text recognition places it.
        src = os.path.join(WORK, "sg-%d.pdf" % p)
        printed = canvas.Canvas(src, pagesize=A4)
        write(printed, 0)
        printed.save()
        scan = jpeg(scanify(render(src, 300, True, src[:-4]), p, True), src[:-4] + ".jpg", 90)
        out.drawImage(scan, 0, 0, *A4)
        write(out, 3)
    out.save()


def scans_colour():
    out = canvas.Canvas(os.path.join(OUT, "scan-colour.pdf"), pagesize=A4, pageCompression=1)
    for p in range(6):
        rng = random.Random(400 + p)
        src = os.path.join(WORK, "sc-%d.pdf" % p)
        c = canvas.Canvas(src, pagesize=A4)
        c.setFillColor(HexColor(["#b5301f", "#1f6fb5", "#2e8b57"][p % 3]))
        c.rect(0, A4[1] - 3 * cm, A4[0], 3 * cm, stroke=0, fill=1)
        c.setFillColor(Color(1, 1, 1))
        c.setFont("Helvetica-Bold", 22)
        c.drawString(2 * cm, A4[1] - 2 * cm, sentence(rng, 3)[:-1].upper())
        c.setFillColor(Color(0, 0, 0))
        f = jpeg(photo(500 + p, 900, 600), os.path.join(WORK, "sc-photo-%d.jpg" % p), 92)
        c.drawImage(f, 2 * cm, A4[1] - 13 * cm, 9 * cm, 6 * cm)
        text_page(c, rng, A4[1] - 4 * cm, A4[1] - 13 * cm, left=12 * cm, size=10, font="Helvetica")
        text_page(c, rng, A4[1] - 14.5 * cm, 2.5 * cm, size=10, font="Helvetica")
        c.showPage()
        c.save()
        scan = jpeg(scanify(render(src, 300, False, src[:-4]), 40 + p, False), src[:-4] + ".jpg", 88)
        out.drawImage(scan, 0, 0, *A4)
        out.showPage()
    out.save()


def photos_flate():
    files = []
    for i in range(4):
        f = os.path.join(WORK, "flate-%d.png" % i)
        photo(600 + i, 1600, 1200).save(f, optimize=False)
        files.append(f)
    subprocess.run(["img2pdf", "--nodate", "--imgsize", "200dpi", "-o", os.path.join(OUT, "photos-flate.pdf")] + files,
                   check=True)


def screenshots():
    c = canvas.Canvas(os.path.join(OUT, "screenshots.pdf"), pagesize=landscape(A4), pageCompression=1)
    W, H = landscape(A4)
    for i in range(6):
        f = os.path.join(WORK, "shot-%d.png" % i)
        screenshot(700 + i).save(f)
        c.setFont("Helvetica-Bold", 14)
        c.drawString(1.5 * cm, H - 1.5 * cm, "Screen %d: %s" % (i + 1, sentence(random.Random(i), 5)))
        c.drawImage(f, 1.5 * cm, 1.5 * cm, W - 3 * cm, (W - 3 * cm) * 1080 / 1920)
        c.showPage()
    c.save()


def transparency():
    """Photos with soft, round edges (an alpha channel, so a soft mask) over
    a coloured page and text."""
    c = canvas.Canvas(os.path.join(OUT, "transparency.pdf"), pagesize=A4, pageCompression=1)
    for i in range(3):
        w, h = 1500, 1000
        img = photo(800 + i, w, h).convert("RGBA")
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        r = np.sqrt(((xx - w / 2) / (w / 2)) ** 2 + ((yy - h / 2) / (h / 2)) ** 2)
        img.putalpha(Image.fromarray((np.clip((1 - r) * 4, 0, 1) * 255).astype(np.uint8)))
        f = os.path.join(WORK, "alpha-%d.png" % i)
        img.save(f)
        c.setFillColor(HexColor(["#f3e7c9", "#d9ecf2", "#e8e0f0"][i]))
        c.rect(0, 0, *A4, stroke=0, fill=1)
        c.setFillColor(Color(0, 0, 0))
        text_page(c, random.Random(900 + i), A4[1] - 2.5 * cm, 2.5 * cm, size=11)
        c.drawImage(f, 2 * cm, 9 * cm, A4[0] - 4 * cm, (A4[0] - 4 * cm) * h / w, mask="auto")
        c.showPage()
    c.save()


def cmyk_grey():
    files = []
    for i in range(2):
        rgb = jpeg(photo(1000 + i, 1800, 1200), os.path.join(WORK, "rgb-%d.jpg" % i), 95)
        f = os.path.join(WORK, "cmyk-%d.jpg" % i)
        subprocess.run(["/usr/bin/convert", rgb, "-colorspace", "CMYK", "-quality", "90", f], check=True)
        files.append(f)
    for i in range(2):
        files.append(jpeg(photo(1100 + i, 1800, 1200).convert("L"), os.path.join(WORK, "grey-%d.jpg" % i),
                          90))
    subprocess.run(["img2pdf", "--nodate", "--imgsize", "300dpi", "-o", os.path.join(OUT, "cmyk-grey.pdf")] + files,
                   check=True)


def form_scan():
    """A printed form, scanned, with fields to fill in laid over it."""
    out = canvas.Canvas(os.path.join(OUT, "form-scan.pdf"), pagesize=A4, pageCompression=1)
    labels = ["Full name", "Street", "Town", "Postcode", "Telephone", "Email", "Account number",
              "Date of birth"]
    for p in range(2):
        src = os.path.join(WORK, "form-%d.pdf" % p)
        c = canvas.Canvas(src, pagesize=A4)
        c.setFont("Helvetica-Bold", 18)
        c.drawString(2 * cm, A4[1] - 2.5 * cm, "Application for membership, part %d" % (p + 1))
        c.setFont("Helvetica", 11)
        boxes = []
        for i, label in enumerate(labels):
            y = A4[1] - 4.5 * cm - i * 1.6 * cm
            c.drawString(2 * cm, y + 0.25 * cm, label)
            c.rect(7 * cm, y, 11 * cm, 0.9 * cm)
            boxes.append(("p%d_%s" % (p, label.lower().replace(" ", "_")), y))
        checks = []
        for i in range(3):
            y = A4[1] - 18.5 * cm - i * 1.2 * cm
            c.rect(2 * cm, y, 0.6 * cm, 0.6 * cm)
            c.drawString(3 * cm, y + 0.1 * cm, sentence(random.Random(p * 10 + i), 7))
            checks.append(("p%d_agree_%d" % (p, i), y))
        text_page(c, random.Random(1200 + p), A4[1] - 22.5 * cm, 2 * cm, size=8, font="Helvetica")
        c.showPage()
        c.save()
        scan = jpeg(scanify(render(src, 300, True, src[:-4]), 70 + p, True), src[:-4] + ".jpg", 90)
        out.drawImage(scan, 0, 0, *A4)
        for name, y in boxes:
            out.acroForm.textfield(name=name, x=7 * cm, y=y, width=11 * cm, height=0.9 * cm,
                                   borderWidth=0, fillColor=None, textColor=Color(0, 0, .5))
        for name, y in checks:
            out.acroForm.checkbox(name=name, x=2 * cm, y=y, size=0.6 * cm, checked=p == 0,
                                  buttonStyle="check", borderWidth=0, fillColor=None)
        out.showPage()
    out.save()


def two_sizes_reused():
    """A photo drawn large and again as a thumbnail on one page, and a
    banner photo repeated on every page (one picture object)."""
    # This one as reportlab writes by default: its pictures' data in ASCII85
    # over the JPEG, as many generated PDFs carry them.
    rl_config.useA85 = 1
    c = canvas.Canvas(os.path.join(OUT, "reused.pdf"), pagesize=A4, pageCompression=1)
    banner = jpeg(photo(1300, 2000, 400), os.path.join(WORK, "banner.jpg"), 88)
    for p in range(6):
        c.drawImage(banner, 0, A4[1] - 3.5 * cm, A4[0], A4[0] / 5)
        f = jpeg(photo(1310 + p, 1500, 1000), os.path.join(WORK, "big-%d.jpg" % p), 90)
        c.drawImage(f, 2 * cm, A4[1] - 17 * cm, 17 * cm, 17 * cm * 2 / 3)
        c.drawImage(f, 2 * cm, 2 * cm, 4.5 * cm, 3 * cm)
        text_page(c, random.Random(1400 + p), 5 * cm, 2 * cm, left=7.5 * cm, size=9)
        c.showPage()
    c.save()


MADE = [("photos-300.pdf", photos_300), ("report.pdf", report), ("scan-grey.pdf", scans_grey),
        ("scan-colour.pdf", scans_colour), ("photos-flate.pdf", photos_flate),
        ("screenshots.pdf", screenshots), ("transparency.pdf", transparency),
        ("cmyk-grey.pdf", cmyk_grey), ("form-scan.pdf", form_scan), ("reused.pdf", two_sizes_reused)]

VERSION = "3"  # made again when this changes

if __name__ == "__main__":
    stamp = os.path.join(OUT, "COMPLETE")
    only = sys.argv[2:]
    if not only and os.path.exists(stamp) and open(stamp).read() == VERSION:
        sys.exit(0)
    os.makedirs(WORK, exist_ok=True)
    for name, make in MADE:
        if only and name not in only:
            continue
        say(name)
        rl_config.useA85 = 0  # the picture data stored as it is, as most writers do
        rl_config.invariant = 1  # no dates or random document IDs
        make()
    shutil.rmtree(WORK)
    if not only:
        with open(stamp, "w") as fh:
            fh.write(VERSION)
