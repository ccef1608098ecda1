// The program embeds exactly the page, one script, one style sheet and the eleven font files.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../../dist", import.meta.url));
const kFiles = 14;
const kScriptLimit = 300 * 1024;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist).map((path) => ({ path: relative(dist, path), size: statSync(path).size }));
const problems = [];
if (files.length !== kFiles) {
  problems.push(
    `expected ${kFiles} files, found ${files.length}: ${files.map((f) => f.path).join(", ")}`,
  );
}
const scripts = files.filter((f) => f.path.endsWith(".js"));
const styles = files.filter((f) => f.path.endsWith(".css"));
const fonts = files.filter((f) => f.path.endsWith(".woff2"));
if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one style sheet, found ${styles.length}`);
if (fonts.length !== 11) problems.push(`expected 11 font files, found ${fonts.length}`);
for (const s of scripts) {
  if (s.size > kScriptLimit) problems.push(`${s.path} is ${s.size} bytes, over ${kScriptLimit}`);
}
// Each font file is, byte for byte, the package's file of its subset.
for (const f of fonts) {
  const name = f.path
    .split("/")
    .pop()
    .replace(/-[A-Za-z0-9_-]{8}\.woff2$/, ".woff2");
  const family = name.startsWith("geist-mono-") ? "geist-mono" : "geist";
  const original = new URL(
    `../node_modules/@fontsource-variable/${family}/files/${name}`,
    import.meta.url,
  );
  let same = false;
  try {
    same = readFileSync(original).equals(readFileSync(join(dist, f.path)));
  } catch {
    same = false;
  }
  if (!same) problems.push(`${f.path} is not the package's ${family}/files/${name}`);
}

// The page: Russian root language, UTF-8, viewport, dark scheme, title, one module script and one
// style sheet from /assets/, and only the mount element in the body.
const page = readFileSync(join(dist, "index.html"), "utf8");
const pageRules = [
  [/<html lang="ru">/, "root language ru"],
  [/<meta charset="UTF-8" \/>/, "UTF-8"],
  [/<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/, "viewport"],
  [/<meta name="color-scheme" content="dark" \/>/, "dark colour scheme"],
  [/<title>Nyra NC<\/title>/, "title"],
  [/<body>\s*<div id="root"><\/div>\s*<\/body>/, "body with only the mount element"],
];
for (const [pattern, what] of pageRules) {
  if (!pattern.test(page)) problems.push(`index.html lacks: ${what}`);
}
const moduleScripts = [
  ...page.matchAll(/<script type="module" crossorigin src="\/assets\/([^"]+)"><\/script>/g),
];
const sheets = [...page.matchAll(/<link rel="stylesheet" crossorigin href="\/assets\/([^"]+)">/g)];
if (moduleScripts.length !== 1 || (page.match(/<script/g) ?? []).length !== 1) {
  problems.push("index.html must load exactly one module script");
} else if (!scripts.some((s) => s.path === `assets/${moduleScripts[0][1]}`)) {
  problems.push("index.html names a script that is not in dist/");
}
if (sheets.length !== 1 || (page.match(/<link/g) ?? []).length !== 1) {
  problems.push("index.html must load exactly one style sheet");
} else if (!styles.some((s) => s.path === `assets/${sheets[0][1]}`)) {
  problems.push("index.html names a style sheet that is not in dist/");
}

if (problems.length) {
  console.error(`ui: dist check failed:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`ui: dist holds ${files.length} files; script ${scripts[0].size} bytes`);
