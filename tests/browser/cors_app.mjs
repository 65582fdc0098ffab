// The browser app of another origin that cors_test.mjs serves: Uppy with its tus plugin, bundled
// by esbuild into one script for a page without a module loader.
import Uppy from "@uppy/core";
import Tus from "@uppy/tus";

// Uploads file to endpoint; resolves with Uppy's result: the files that went up (with their
// upload URLs) and the errors of those that did not.
window.uploadWithUppy = async (endpoint, file) => {
  const uppy = new Uppy({ autoProceed: false }).use(Tus, {
    endpoint,
    chunkSize: 1 << 20,
    retryDelays: [],
  });
  uppy.addFile({ name: file.name, type: file.type, data: file });
  const result = await uppy.upload();
  return {
    successful: result.successful.map((f) => ({ name: f.name, uploadURL: f.uploadURL })),
    failed: result.failed.map((f) => String(f.error)),
  };
};
