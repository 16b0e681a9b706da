// Placeholder interface: the product name and the version read through the native bridge.
export async function start(target) {
  const heading = document.createElement("h1");
  heading.id = "product";
  heading.textContent = "Orvel Desktop Recorder";
  const version = document.createElement("p");
  version.id = "version";
  target.append(heading, version);
  try {
    version.textContent = `Version ${await window.__ORVEL__.getVersion()}`;
  } catch (error) {
    version.textContent = `Version unavailable: ${error}`;
  }
  document.documentElement.dataset.booted = "true";
}
