// Images in documents: a relative `src` is shown from the notes folder (the
// node keeps the path as written, so the saved Markdown does too), and an
// image pasted or dropped into a document is stored beside it under a new
// name and put in as ![](that name).
import { uploadConfig, uploadPlugin } from '@milkdown/kit/plugin/upload';
import { $prose } from '@milkdown/kit/utils';
import { Plugin } from '@milkdown/kit/prose/state';
import { Fragment } from '@milkdown/kit/prose/model';
import { Decoration } from '@milkdown/kit/prose/view';
import { imageUrl } from '../folder/links.js';
import { parentFolder } from '../folder/tree.js';

const EXTENSIONS = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/avif': 'avif',
  'image/svg+xml': 'svg',
  'image/bmp': 'bmp',
};

/** The file ending for an image's MIME type, or null when it is not an image we store. */
export function imageExtension(type) {
  return EXTENSIONS[type] ?? null;
}

const two = (n) => String(n).padStart(2, '0');

/**
 * The `n`th name tried for an image stored at local time `date`:
 * "image-20261221-135559.png", then "image-20261221-135559-2.png", ...
 */
export function imageName(date, ext, n = 1) {
  const stamp =
    `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}-` +
    `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
  return `image-${stamp}${n > 1 ? `-${n}` : ''}.${ext}`;
}

/**
 * Stores image `file` beside document `docName` under the first free name
 * and gives that name (relative to the document's folder).
 * deps: taken(name) says whether the folder has a file `name` now;
 * store(name, file) gives "created", "taken" or "replaced" (see
 * folder-api.js); now() the time.
 */
export async function storeImage(file, docName, { taken, store, now = () => new Date() }) {
  const ext = imageExtension(file.type);
  if (!ext) throw new Error(`"${file.name || file.type}" is not an image scribbet stores (PNG, JPEG, GIF, WebP, AVIF, SVG, BMP).`);
  const folder = parentFolder(docName);
  const date = now();
  for (let n = 1; ; n++) {
    const base = imageName(date, ext, n);
    const name = folder ? `${folder}/${base}` : base;
    if (await taken(name)) continue;
    const result = await store(name, file);
    if (result === 'taken') continue;
    if (result === 'replaced') console.warn(`"${name}" appeared while the image was stored, and was replaced by it.`);
    return base;
  }
}

/**
 * The editor plugins for the images of document `name()`: shown from the
 * folder, and pasted or dropped ones stored with `deps` (see storeImage);
 * `fail(message)` tells the person when one could not be stored.
 */
export function imagePlugins(name, deps, fail) {
  const view = $prose(
    () =>
      new Plugin({
        props: {
          nodeViews: {
            image: (node) => {
              const img = document.createElement('img');
              const set = (n) => {
                img.src = imageUrl(n.attrs.src, name());
                img.alt = n.attrs.alt ?? '';
                if (n.attrs.title) img.title = n.attrs.title;
                else img.removeAttribute('title');
              };
              set(node);
              return {
                dom: img,
                update(next) {
                  if (next.type !== node.type) return false;
                  set(next);
                  return true;
                },
              };
            },
          },
        },
      }),
  );
  const uploader = async (files, schema) => {
    const nodes = [];
    for (const file of files) {
      try {
        const src = await storeImage(file, name(), deps);
        nodes.push(schema.nodes.image.create({ src, alt: '', title: '' }));
      } catch (err) {
        fail(`The image was not stored: ${err.message}`);
      }
    }
    return Fragment.from(nodes);
  };
  const configure = (ctx) => () => {
    ctx.update(uploadConfig.key, (prev) => ({
      ...prev,
      uploader,
      uploadWidgetFactory: (pos, widgetOptions) => {
        const span = document.createElement('span');
        span.className = 'storing-image';
        span.textContent = 'Storing the image…';
        return Decoration.widget(pos, span, widgetOptions);
      },
    }));
  };
  return [view, uploadConfig, configure, uploadPlugin];
}
