// The Secret Service keyring and the credential self-test against a real
// gnome-keyring on a private session bus (tests/support/with-keyring).

#include "platform/keyring.hpp"

#include <fcntl.h>
// The test drives gnome-keyring below the product's calls (locking,
// unlocking with the password, raw items), which needs libsecret's path API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/commands.hpp"
#include "credentials/secret.hpp"
#include "github/sign_out.hpp"
#include "support/temp_dir.hpp"

// Checks the stored credentials from two sides: through the product's own store and executable,
// and through direct libsecret calls that inspect, overwrite, lock and unlock the same items. The
// direct helpers share one connection, opened by the first call to service() and kept for the
// whole process. The fixture takes the prompter's name on that connection before the first test
// and removes the known accounts after each one, so tests leave no items for each other. The
// self-test runs as a child process that inherits this environment, and with it the bus address,
// unless a test drops it.
extern char** environ;

namespace credentials = quorvane_lib::credentials;
namespace github = quorvane_lib::github;
namespace keyring = quorvane_lib::platform::keyring;

namespace {

// The password tests/support/with-keyring gives the login keyring.
constexpr const char* login_password = "quorvane-test";

// The static gives the pointer the life of the process, and the entry with the null name ends the
// attribute list. Without a flag to ignore it, the schema name takes part in matching, so labels()
// finds only items stored under this same name.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quorvane.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// The first caller connects and later calls get the same pointer, which they must not unref. A
// failed connection is reported once and leaves null for good, since the static is not initialised
// again. The session is opened here because unlock_default() needs one to encode the password.
SecretService* service() {
  static SecretService* s = [] {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!svc) ADD_FAILURE() << (error ? error->message : "no secret service");
    return svc;
  }();
  return s;
}

// Borrowed from the service proxy, so callers do not unref it. A bus name requested on it stays
// owned as long as the connection lives.
GDBusConnection* bus() { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service())); }

// Answers a new reference that the caller has to unref. If the alias names no collection,
// libsecret answers null without an error, which is when the second failure text is used.
SecretCollection* default_collection() {
  GError* error = nullptr;
  SecretCollection* c = secret_collection_for_alias_sync(service(), "default", SECRET_COLLECTION_NONE, nullptr, &error);
  if (!c) ADD_FAILURE() << (error ? error->message : "no default collection");
  return c;
}

void lock_default() {
  SecretCollection* c = default_collection();
  GList* one = g_list_append(nullptr, c);
  GError* error = nullptr;
  // The call answers how many objects it locked: one collection goes in, so one has to come out.
  EXPECT_EQ(secret_service_lock_sync(service(), one, nullptr, nullptr, &error), 1);
  // The list does not own the collection, so its node and the reference are released separately.
  g_list_free(one);
  g_object_unref(c);
}

// Unlocks without a prompt, through gnome-keyring's own interface for
// password-based unlocking.
void unlock_default() {
  SecretCollection* c = default_collection();
  // With a length of -1 the password is measured up to its terminating NUL.
  SecretValue* password = secret_value_new(login_password, -1, "text/plain");
  // Encodes the password for the session that service() opened. The `@` in the format below
  // inserts this finished variant as it is, next to the collection's path.
  GVariant* encoded = secret_service_encode_dbus_secret(service(), password);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)), encoded), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // An expectation rather than an assertion, so the releases below also run when the unlock fails.
  EXPECT_TRUE(reply) << (error ? error->message : "");
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  secret_value_unref(password);
  g_object_unref(c);
}

// Keeps the default collection locked for one scope. The destructor also runs when a failed
// assertion leaves the test early, so TearDown and the tests that follow find the collection open
// again.
struct LockedKeyring {
  LockedKeyring() { lock_default(); }
  ~LockedKeyring() { unlock_default(); }
};

// The table stores the pointers it is given and frees none of them, so the strings must outlive
// it; the caller unrefs the table. A null account leaves that key out, which makes a search match
// every account of the service.
GHashTable* attributes(const char* svc, const char* account) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(svc));
  if (account) g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account));
  return t;
}

// Gives one label for each matching item, so a duplicate shows up as a second element and an empty
// result means that nothing is stored. Without SECRET_SEARCH_ALL the search would stop at the
// first match. It does not ask for unlocking, so it raises no prompt.
std::vector<std::string> labels(const char* svc, const char* account = nullptr) {
  GHashTable* attrs = attributes(svc, account);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service(), schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  EXPECT_EQ(error, nullptr);
  std::vector<std::string> out;
  for (GList* l = items; l; l = l->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    // An item without a label still adds an element, which keeps the count right.
    out.emplace_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

// An item with arbitrary bytes, as another program could have written it.
void put_raw(const char* svc, const char* account, std::string_view bytes) {
  GHashTable* attrs = attributes(svc, account);
  // The explicit size lets the value hold NUL bytes and bytes that are not text.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  EXPECT_TRUE(
      secret_service_store_sync(service(), schema(), attrs, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &error))
      << (error ? error->message : "");
  secret_value_unref(value);
  g_hash_table_unref(attrs);
}

// The store is made anew for each test but the keyring's items outlive it, which is why TearDown
// has to delete them.
class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No test may wait for a person: with the system prompter's name taken
    // by this process, every unlock prompt fails at once instead of opening
    // a window on whatever display happens to be around.
    GError* error = nullptr;
    // Flag 4 asks the bus not to queue the request, so a name that is already taken is answered at
    // once.
    GVariant* reply =
        g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(reply) << (error ? error->message : "");
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // In the D-Bus protocol 1 means that the name is now ours and 4 that it already was, as when
    // the suite is set up twice in one process. With another answer some other process could still
    // show a prompt.
    ASSERT_TRUE(answer == 1 || answer == 4) << "prompter name owned elsewhere: " << answer;
  }

  // Runs after the test body, so a LockedKeyring in it has already unlocked the collection.
  // Removing an account that the test never stored may fail, and that result is dropped.
  void TearDown() override {
    for (const char* account : {"openrouter", "nvidia", "github", "github-refresh"}) {
      (void)keyring::secret_service().remove({"org.quorvane.desktop", account});
    }
  }

  credentials::SecretStore store{keyring::secret_service()};
  // The result is dereferenced unchecked, so `account` must be a name that credentials::secret()
  // accepts.
  credentials::Secret handle(const char* account) { return *credentials::secret(store, account); }
};

// Folds value and error into one string, so that a single comparison covers both and a mismatch
// prints the reason. The view is copied before the password object goes away.
std::string read_text(const credentials::Secret& s) {
  auto v = s.get_password();
  if (!v) return "error: " + credentials::error_text(v.error());
  return std::string(v->view());
}

TEST_F(Keyring, StoreReplaceReadDelete) {
  const auto s = handle("nvidia");
  EXPECT_EQ(read_text(s), "error: No matching entry found in secure storage");
  ASSERT_TRUE(s.set_password("nvapi-first-value"));
  EXPECT_EQ(read_text(s), "nvapi-first-value");
  ASSERT_TRUE(s.set_password("nvapi-second-value"));
  EXPECT_EQ(read_text(s), "nvapi-second-value");
  // Exactly one label after two saves: the second replaced the item instead of adding another
  // beside it.
  EXPECT_EQ(labels("org.quorvane.desktop", "nvidia"), std::vector<std::string>{"Quorvane: nvidia"});
  // Other accounts are other items.
  EXPECT_EQ(read_text(handle("openrouter")), "error: No matching entry found in secure storage");

  ASSERT_TRUE(s.delete_credential());
  EXPECT_TRUE(labels("org.quorvane.desktop", "nvidia").empty());
  // Deleting what is already gone has to be reported as no entry, not as a success.
  const auto again = s.delete_credential();
  ASSERT_FALSE(again);
  EXPECT_TRUE(credentials::is_no_entry(again.error()));
}

TEST_F(Keyring, DataIsReadAsBytesAndMustBeUtf8) {
  // Four letters and two bytes that occur nowhere in UTF-8, six in all.
  put_raw("org.quorvane.desktop", "github", std::string_view("gho_\xff\xfe", 6));
  EXPECT_EQ(read_text(handle("github")), "error: Data is not UTF-8 encoded");
  // Three letters, a NUL and four letters make eight bytes. Code that treated the value as a C
  // string would give back only "ghr".
  put_raw("org.quorvane.desktop", "github-refresh", std::string_view("ghr\0tail", 8));
  const auto v = handle("github-refresh").get_password();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->view(), std::string_view("ghr\0tail", 8));
}

TEST_F(Keyring, LockedCollectionIsNeverNoEntry) {
  // Both items have to be stored before the lock; the end of the test reads them again.
  ASSERT_TRUE(handle("nvidia").set_password("nvapi-keyring-value"));
  ASSERT_TRUE(handle("github").set_password("gho_keyring_value"));
  const std::string locked = "error: Couldn't access platform secure storage: ";
  {
    LockedKeyring closed;
    // Only the start of the message is fixed here, as the rest comes from the platform. With
    // position 0, rfind() answers 0 just when the text begins with the prefix.
    EXPECT_EQ(read_text(handle("nvidia")).rfind(locked, 0), 0u) << read_text(handle("nvidia"));
    // The status call does not fail on a locked item; it counts it as not set.
    EXPECT_EQ(credentials::read_status(store).dump(), R"({"github":false,"nvidia":false,"openrouter":false})");
    // This write would replace an item and the next one would create one. Both have to be refused.
    const auto write_existing = handle("nvidia").set_password("nvapi-other-value");
    ASSERT_FALSE(write_existing);
    EXPECT_EQ(write_existing.error().kind, keyring::ErrorKind::not_accessible);
    const auto write_new = handle("openrouter").set_password("sk-or-new-value");
    ASSERT_FALSE(write_new);
    EXPECT_EQ(write_new.error().kind, keyring::ErrorKind::not_accessible);

    // The session copy answers reads, but deleting cannot claim success while
    // the keyring item stays.
    handle("nvidia").set_session_password("nvapi-session-value");
    EXPECT_EQ(read_text(handle("nvidia")), "nvapi-session-value");
    EXPECT_EQ(credentials::read_status(store).dump(), R"({"github":false,"nvidia":true,"openrouter":false})");
    const auto deleted = credentials::delete_provider_key(store, "nvidia");
    ASSERT_FALSE(deleted);
    // This error comes without the "error: " that read_text() adds, so it is put in front before
    // comparing.
    EXPECT_EQ(("error: " + deleted.error()).rfind(locked, 0), 0u) << deleted.error();
    EXPECT_EQ(github::delete_tokens(store).error(), credentials::storage_error({}));
    // Nothing there: still no entry, locked or not.
    EXPECT_TRUE(credentials::is_no_entry(handle("openrouter").delete_credential().error()));
  }
  // The block has ended and the collection is open. The old values show that the refused write and
  // both failed deletions changed nothing in the keyring. The nvidia read also shows that the
  // session copy is gone, though its deletion reported an error.
  EXPECT_EQ(read_text(handle("nvidia")), "nvapi-keyring-value");
  EXPECT_EQ(read_text(handle("github")), "gho_keyring_value");
}

// A status of -1 means that the program did not start or was ended by a signal; exit codes lie
// between 0 and 255, so the two cannot be confused.
struct ProcessResult {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the product executable with `args`; `drop` names environment
// variables left out of its environment, `extra` adds some.
ProcessResult run_product(const std::vector<std::string>& args, const std::vector<std::string>& drop = {},
                          const std::vector<std::string>& extra = {}) {
  // Holds the two output files, so it has to live until slurp() has read them.
  quorvane_test::TempDir dir;
  const std::string program = std::string(QUORVANE_BINARY_DIR) + "/quorvane";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool keep = true;
    // Comparing the name with its "=" at position 0 keeps dropping DISPLAY from also dropping
    // WAYLAND_DISPLAY.
    for (const auto& name : drop) keep = keep && entry.rfind(name + "=", 0) != 0;
    if (keep) env.push_back(entry);
  }
  // Nothing is replaced here: a variable that is to get a new value must also be named in `drop`,
  // or it would be in the list twice.
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Points into the strings of `env`, which therefore must not grow from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes, so a child that writes a lot cannot block while waitpid()
  // below waits for it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult r;
  // posix_spawn() answers the error number itself and does not report through errno.
  if (spawned != 0) {
    ADD_FAILURE() << "spawn failed: " << spawned;
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

const std::string passed = "Credential save/read/delete check passed.\n";

TEST_F(Keyring, SelfTestBinary) {
  for (const char* mode : {"--credential-self-test=keychain", "--credential-self-test=session"}) {
    SCOPED_TRACE(mode);
    // The extra arguments show that what follows the mode does not disturb it.
    const ProcessResult r = run_product({mode, "ignored", "arguments"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, passed);
    EXPECT_EQ(r.err, "");
  }
  // The diagnostics item was removed again, and the program's own service
  // was never touched.
  EXPECT_TRUE(labels("org.quorvane.desktop.diagnostics").empty());
  EXPECT_TRUE(labels("org.quorvane.desktop").empty());

  // The mode has to match exactly: nothing, a capital letter, a trailing space and a longer word
  // each end with status 2 and no output.
  for (const char* arg : {"--credential-self-test=", "--credential-self-test=Keychain",
                          "--credential-self-test=session ", "--credential-self-test=sessions"}) {
    SCOPED_TRACE(arg);
    const ProcessResult r = run_product({arg});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(Keyring, SelfTestWithoutAKeyring) {
  const std::string save_failed = credentials::storage_error({}) + "\n";
  {
    LockedKeyring closed;
    // The session mode has to pass even while the keyring is locked.
    const ProcessResult session = run_product({"--credential-self-test=session"});
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(session.out, passed);
    const ProcessResult keychain = run_product({"--credential-self-test=keychain"});
    EXPECT_EQ(keychain.status, 1);
    EXPECT_EQ(keychain.out, "");
    EXPECT_EQ(keychain.err, save_failed);
  }

  // No session bus at all (and none to start).
  quorvane_test::TempDir runtime_dir;
  // Without the address variable, a client can still find a bus in the runtime folder or start one
  // through the display. So those go too, and the runtime folder is replaced by an empty one.
  const std::vector<std::string> drop = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  const std::vector<std::string> extra = {"XDG_RUNTIME_DIR=" + runtime_dir.path().string()};
  const ProcessResult session = run_product({"--credential-self-test=session"}, drop, extra);
  EXPECT_EQ(session.status, 0);
  EXPECT_EQ(session.out, passed);
  EXPECT_EQ(session.err, "");
  const ProcessResult keychain = run_product({"--credential-self-test=keychain"}, drop, extra);
  EXPECT_EQ(keychain.status, 1);
  EXPECT_EQ(keychain.out, "");
  // A missing bus gives the same message as the locked collection above.
  EXPECT_EQ(keychain.err, save_failed);
}

}  // namespace
