// An update stand-in: a local HTTPS server with a certificate for 127.0.0.1 made by openssl. It
// offers one version whose package (a gzip tar of one installer script) is signed with a minisign
// key made here; `env` points the test program's updater at it.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const kCheckPrefix = "/api/products/nyra-nc/updater/";

// `offer`: the check's {version, notes}. Files are made in `folder`.
export async function startUpdateSite(folder, offer) {
  const key = join(folder, "site.key");
  const certificate = join(folder, "site.pem");
  const quiet = { stdio: "ignore" };
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate].concat([
      "-days",
      "1",
      "-subj",
      "/CN=127.0.0.1",
      "-addext",
      "subjectAltName=IP:127.0.0.1",
    ]),
    quiet,
  );
  const secret = join(folder, "release.key");
  const publicKey = join(folder, "release.pub");
  execFileSync("minisign", ["-G", "-f", "-W", "-p", publicKey, "-s", secret], quiet);
  writeFileSync(join(folder, "nyra-nc-setup"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const updatePackage = join(folder, "package.tar.gz");
  execFileSync("tar", ["-czf", updatePackage, "-C", folder, "nyra-nc-setup"]);
  execFileSync("minisign", ["-S", "-s", secret, "-m", updatePackage, "-t", "nyra test"], quiet);
  const base64 = (file) => readFileSync(file).toString("base64");

  const requests = [];
  let origin;
  const server = createServer(
    { key: readFileSync(key), cert: readFileSync(certificate) },
    (request, response) => {
      requests.push(request.url);
      if (request.url.startsWith(kCheckPrefix)) {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(
          JSON.stringify({
            ...offer,
            url: `${origin}/package`,
            signature: base64(`${updatePackage}.minisig`),
          }),
        );
      } else if (request.url === "/package") {
        response.writeHead(200, { "Content-Type": "application/gzip" });
        response.end(readFileSync(updatePackage));
      } else {
        response.writeHead(404);
        response.end();
      }
    },
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `https://127.0.0.1:${server.address().port}`;
  return {
    env: {
      NYRA_UPDATE_ENDPOINT: `${origin}${kCheckPrefix}{{target}}/{{arch}}/{{current_version}}`,
      NYRA_UPDATE_PUBKEY: base64(publicKey),
      NYRA_UPDATE_CA_FILE: certificate,
    },
    // Paths asked for so far, in order.
    requests,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
