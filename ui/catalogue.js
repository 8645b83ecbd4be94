// The tool catalogue: every tool with its texts, accepted files, options and
// where it runs, and the fixed tables the page is drawn from.

const PDF = [".pdf"];

export const TOOLS = [
  {
    id: "pdf2img", group: "Convert from PDF", name: "PDF to Images",
    desc: "Turn every page into a crisp PNG or JPG image.",
    action: "Convert to images", icon: "img", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "format", label: "Image format", type: "seg", def: "png",
        choices: [["png", "PNG"], ["jpeg", "JPG"]] },
      { key: "dpi", label: "Quality", type: "seg", def: "150",
        choices: [["72", "Screen"], ["150", "Standard"], ["300", "Print"]] },
      { key: "pages", label: "Pages", type: "text", def: "",
        placeholder: "All pages — or e.g. 1-3, 5" },
      { key: "zip", label: "Pack images into a single .zip", type: "check", def: false },
    ],
  },
  {
    id: "pdf2txt", group: "Convert from PDF", name: "PDF to Text",
    desc: "Pull all readable text out of a PDF into a .txt file.",
    action: "Extract text", icon: "txt", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [{ key: "breaks", label: "Mark page breaks in the text", type: "check", def: true }],
    note: "Scanned PDFs (photos of paper) contain no text layer and will come out empty.",
  },
  {
    id: "img2pdf", group: "Convert to PDF", name: "Images to PDF",
    desc: "Combine JPG, PNG and other images into one PDF, in the order you choose.",
    action: "Create PDF", icon: "topdf",
    exts: [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp"],
    kind: "img", min: 1, ordered: true,
    options: [
      { key: "pageSize", label: "Page size", type: "seg", def: "fit",
        choices: [["fit", "Fit image"], ["A4", "A4"], ["Letter", "Letter"]] },
    ],
  },
  {
    id: "txt2pdf", group: "Convert to PDF", name: "Text to PDF",
    desc: "Turn plain-text files into clean, printable A4 PDFs in any language, including " +
      "Hebrew, Arabic, Chinese and Japanese.",
    action: "Create PDF", icon: "write", exts: [".txt", ".md", ".csv", ".log"], kind: "txt",
    min: 1, ordered: false,
    options: [
      { key: "font", label: "Font", type: "seg", def: "Sans",
        choices: [["Sans", "Sans"], ["Serif", "Serif"], ["Mono", "Mono"]] },
      { key: "fontSize", label: "Font size", type: "number", def: "11", min: 6, max: 36 },
    ],
    note: "Works offline using the fonts on your PC. Save files as UTF-8 for best results.",
  },
  {
    id: "merge", group: "Organize", name: "Merge PDFs",
    desc: "Join several PDFs into one document. Use the arrows to set the order.",
    action: "Merge PDFs", icon: "merge", exts: PDF, kind: "pdf", min: 2, ordered: true,
    options: [],
  },
  {
    id: "split", group: "Organize", name: "Split PDF",
    desc: "Break a PDF into smaller files, or pull out just the pages you need.",
    action: "Split PDF", icon: "split", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "mode", label: "Mode", type: "seg", def: "every",
        choices: [["every", "Every N pages"], ["range", "Extract pages"]] },
      { key: "span", label: "Pages per file", type: "number", def: "1", min: 1, max: 999,
        shown: (v) => v.mode === "every" },
      { key: "pages", label: "Pages to keep", type: "text", def: "",
        placeholder: "e.g. 1-3, 7, 10-12", shown: (v) => v.mode === "range" },
    ],
  },
  {
    id: "organize", group: "Organize", name: "Organize pages",
    desc: "Reorder, turn and remove pages of one or more PDFs, then save them as one.",
    action: "Save PDF", icon: "pages", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [],
  },
  {
    id: "compress", group: "Optimize", name: "Compress PDF",
    desc: "Shrink PDFs by removing duplicate fonts, images and unused data — without " +
      "touching quality.",
    action: "Compress", icon: "compress", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "pictures", label: "Pictures", type: "seg", def: "keep",
        choices: [["keep", "Keep"], ["smaller", "Smaller"], ["smallest", "Smallest"]],
        hint: "Smaller and Smallest make photos and scans lighter while text and drawings " +
          "stay sharp." },
    ],
  },
  {
    id: "rotate", group: "Optimize", name: "Rotate PDF",
    desc: "Fix sideways or upside-down pages and save them that way.",
    action: "Rotate", icon: "rotate", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "degrees", label: "Rotate", type: "seg", def: "90",
        choices: [["90", "90° right"], ["180", "180°"], ["270", "90° left"]] },
      { key: "pages", label: "Pages", type: "text", def: "",
        placeholder: "All pages — or e.g. 2, 4-6" },
    ],
  },
  {
    id: "unlock", group: "Security", name: "Unlock PDF",
    desc: "Remove the password from PDFs you can open.",
    action: "Unlock PDFs", icon: "unlock", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [{ key: "password", label: "Password", type: "password", def: "" }],
  },
  {
    id: "protect", group: "Security", name: "Protect PDF",
    desc: "Add a password that is needed to open the PDF.",
    action: "Protect PDFs", icon: "lock", exts: PDF, kind: "pdf", min: 1, ordered: false,
    options: [
      { key: "password", label: "Password", type: "password", def: "" },
      // Only the page compares it; it is never sent.
      { key: "repeat", label: "Repeat password", type: "password", def: "", send: false },
      { key: "print", label: "Allow printing", type: "check", def: true },
      { key: "copy", label: "Allow copying text", type: "check", def: true },
    ],
    // What stops a run before anything is sent, or "".
    refuse: (v) => !v.password ? "Enter a password." :
      v.password !== v.repeat ? "The passwords don't match." : "",
  },
];

export const PRIMARY = ["pdf2img", "img2pdf", "merge", "compress"];

// The route of each server tool under "/api/"; a tool without one runs in
// the page (convert.js).
export const ENDPOINT = {
  img2pdf: "images-to-pdf",
  txt2pdf: "text-to-pdf",
  merge: "merge",
  split: "split",
  organize: "organize",
  compress: "compress",
  rotate: "rotate",
  unlock: "unlock",
  protect: "protect",
};

// The drop zone's words for the files of each kind.
export const WORDING = { pdf: "PDF files", img: "images", txt: "text files" };
