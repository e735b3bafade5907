// The key-value store that keeps each cloud workspace's staged changes across
// restarts: IndexedDB where the web view has it, else a map that lasts until
// the page reloads.

export const DATABASE = "quorvane";
export const DATABASE_VERSION = 1;
export const STORE = "kv";

export const STORAGE_UNAVAILABLE = "Browser storage is not available.";
export const STORAGE_IN_USE = "Browser storage is in use by another Quorvane tab.";
export const STORAGE_FAILED = "Browser storage failed.";

export interface KvStore {
  /** Opens the store ahead of its first use; a failure shows again at that use. */
  open(): Promise<void>;
  get(key: string): Promise<unknown>;
  /** Stores a structured copy of the value. */
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  clear(): Promise<void>;
  keys(): Promise<string[]>;
  /** The pairs whose key begins with the prefix, in key order. */
  entries(prefix: string): Promise<[string, unknown][]>;
}

export function memoryKvStore(): KvStore {
  const values = new Map<string, unknown>();
  const sorted = () => [...values.keys()].sort();
  return {
    open: async () => {},
    get: async (key) => (values.has(key) ? structuredClone(values.get(key)) : undefined),
    set: async (key, value) => {
      values.set(key, structuredClone(value));
    },
    delete: async (key) => {
      values.delete(key);
    },
    clear: async () => {
      values.clear();
    },
    keys: async () => sorted(),
    entries: async (prefix) =>
      sorted()
        .filter((key) => key.startsWith(prefix))
        .map((key) => [key, structuredClone(values.get(key))]),
  };
}

// A DOMException is not always an Error of this realm; its message still is.
function isError(value: unknown): value is Error {
  return typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string";
}

function failure(error: DOMException | null | undefined, fallback: string): Error {
  // The platform's own error is kept whole: its name tells a full quota apart.
  return error ?? new Error(fallback);
}

export function indexedDbKvStore(factory: IDBFactory): KvStore {
  let connection: Promise<IDBDatabase> | undefined;

  const connect = (): Promise<IDBDatabase> => {
    connection ??= new Promise<IDBDatabase>((resolve, reject) => {
      let request: IDBOpenDBRequest;
      try {
        request = factory.open(DATABASE, DATABASE_VERSION);
      } catch (error) {
        reject(isError(error) ? error : new Error(STORAGE_UNAVAILABLE));
        return;
      }
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
      };
      request.onblocked = () => reject(new Error(STORAGE_IN_USE));
      request.onerror = () => reject(failure(request.error, STORAGE_UNAVAILABLE));
      request.onsuccess = () => {
        const db = request.result;
        const forget = () => {
          if (connection === opened) connection = undefined;
        };
        db.onversionchange = () => {
          db.close();
          forget();
        };
        db.onclose = forget;
        resolve(db);
      };
    });
    const opened = connection;
    opened.catch(() => {
      if (connection === opened) connection = undefined;
    });
    return opened;
  };

  async function run<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => IDBRequest | void, answer: () => T): Promise<T> {
    const db = await connect();
    return new Promise<T>((resolve, reject) => {
      const transaction = db.transaction(STORE, mode);
      work(transaction.objectStore(STORE));
      transaction.oncomplete = () => resolve(answer());
      transaction.onerror = () => reject(failure(transaction.error, STORAGE_FAILED));
      transaction.onabort = () => reject(failure(transaction.error, STORAGE_FAILED));
    });
  }

  return {
    open: () => connect().then(() => undefined),
    get: (key) => {
      let request: IDBRequest | undefined;
      return run("readonly", (store) => (request = store.get(key)), () => request?.result as unknown);
    },
    set: (key, value) => run("readwrite", (store) => store.put(value, key), () => undefined),
    delete: (key) => run("readwrite", (store) => store.delete(key), () => undefined),
    clear: () => run("readwrite", (store) => store.clear(), () => undefined),
    keys: () => {
      let request: IDBRequest<IDBValidKey[]> | undefined;
      return run("readonly", (store) => (request = store.getAllKeys()), () => (request?.result ?? []).map(String));
    },
    entries: (prefix) => {
      const found: [string, unknown][] = [];
      return run(
        "readonly",
        (store) => {
          const cursor = store.openCursor();
          cursor.onsuccess = () => {
            const at = cursor.result;
            if (!at) return;
            const key = String(at.key);
            if (key < prefix) {
              at.continue(prefix);
            } else if (key.startsWith(prefix)) {
              found.push([key, at.value]);
              at.continue();
            }
          };
        },
        () => found,
      );
    },
  };
}

/** The store of this web view: IndexedDB when it is offered, else the in-memory map. */
export function openKvStore(factory: IDBFactory | undefined = globalThis.indexedDB): KvStore {
  return factory ? indexedDbKvStore(factory) : memoryKvStore();
}
