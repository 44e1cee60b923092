// code_template/opensandbox_template_builder.cpp -- OpenSandbox templates as named
// snapshots.
//
// OpenSandbox builds nothing from a Dockerfile, but it snapshots running sandboxes. A
// build starts a disposable sandbox from the base image (pulled with basic registry
// credentials, to which AWS and GCP credentials are converted here), installs the pip
// packages, snapshots it under the template's name, waits until the snapshot is Ready,
// deletes the older snapshots of that name and always kills the build sandbox. The
// template reference is the name; creation resolves it to the newest Ready snapshot.
//
// Synchronous throughout: every call blocks on the server. Each call makes and closes its
// own SDK objects, so the builder holds nothing but its settings.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template::opensandbox_template_builder {
namespace {

// Each M.attr lookup below reads a name that define imports or sets in this module, such as
// timedelta, shlex, Config or the snapshot state constants, so a name used here must also be
// brought in there.
constexpr module_ref M{"vindra_tools.code_interpreter.code_template.opensandbox_template_builder"};

// Formats with str.format over the given values, so "{!r}" shows a value's repr: log_text("lookup
// failed for {!r}: {}", {name, err}) with name py-3 gives "lookup failed for 'py-3': " followed by
// str(err).
nb::object log_text(const char* format, std::initializer_list<nb::handle> values) {
    nb::tuple args = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)values.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference it is handed, so each value gets a new reference
    // here; the caller's handles stay owned by the caller.
    for (nb::handle v : values) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(v.ptr()));
    return nb::str(format).attr("format")(*args);
}

constexpr module_logger warn{M, "warning"};
constexpr module_logger info{M, "info"};

// Closing an SDK manager or sandbox handle releases local connections only; its failure
// changes nothing for the caller and is dropped.
void close_quietly(nb::handle resource) {
    try {
        resource.attr("close")();
    } catch (...) {
        catch_ordinary();
    }
}

// A deprecated field of a TemplateSpec, read without the deprecation warning that reading it
// as an attribute gives: the library's own look at it is not the caller's use of it.
nb::object quiet_field(nb::handle spec, const char* name) {
    // A model instance holds its field values in its instance dict, so dict.get reads the value
    // without the attribute hook that warns, and yields None for a name not stored there; an
    // object without a dict falls back to plain attribute access, warning included.
    nb::object fields = nb::getattr(spec, "__dict__", nb::none());
    if (nb::isinstance<nb::dict>(fields)) return nb::borrow<nb::dict>(fields).attr("get")(name);
    return spec.attr(name);
}

// Converts a count of seconds into a timedelta, the form the SDK takes for timeouts: 180 becomes
// 0:03:00.
nb::object seconds(nb::handle value) { return M.attr("timedelta")(nb::arg("seconds") = value); }

// Splits a two-item result, such as a (username, password) tuple, into a pair of objects.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    std::vector<nb::object> pair = unpack(value, 2);
    return {pair[0], pair[1]};
}

// ---- settings, connections, lookups ---------------------------------------------------------

void init(nb::object self, nb::object api_key, nb::object domain, nb::object protocol, nb::object use_server_proxy,
          nb::object ready_timeout, nb::object snapshot_ready_timeout, nb::object snapshot_poll_interval,
          nb::object pool_ref) {
    // Settings are stored as given and read again on each call, so changing one of these
    // attributes affects the next server call.
    self.attr("_api_key") = api_key;
    self.attr("_domain") = domain;
    self.attr("_protocol") = protocol;
    self.attr("_use_server_proxy") = use_server_proxy;
    self.attr("_ready_timeout") = ready_timeout;
    self.attr("_snapshot_ready_timeout") = snapshot_ready_timeout;
    self.attr("_snapshot_poll_interval") = snapshot_poll_interval;
    self.attr("_pool_ref") = pool_ref;
}

nb::object provider(nb::object self) { return M.attr("SandboxProvider").attr("OPENSANDBOX"); }

nb::object supports_build(nb::object self) { return nb::bool_(true); }

// The same ready-timeout setting is used both as the per-request timeout here and as the sandbox
// ready timeout in build: with ready_timeout 60, each request is limited to a 60-second timedelta.
nb::object connection_config(nb::object self) {
    nb::object domain = self.attr("_domain");
    nb::object protocol = self.attr("_protocol");
    nb::object api_key = self.attr("_api_key");
    nb::object request_timeout = seconds(self.attr("_ready_timeout"));
    nb::object use_server_proxy = self.attr("_use_server_proxy");
    return M.attr("ConnectionConfigSync")(nb::arg("domain") = domain, nb::arg("protocol") = protocol,
                                          nb::arg("api_key") = api_key, nb::arg("request_timeout") = request_timeout,
                                          nb::arg("use_server_proxy") = use_server_proxy);
}

// Each call builds fresh connection settings and a fresh manager; whoever calls this owns the
// result and must close it.
nb::object manager(nb::object self) {
    return M.attr("SandboxManagerSync").attr("create")(nb::arg("connection_config") = self.attr("_connection_config")());
}

// Any failure, whether making the manager or listing, is logged and turned into an empty list, so
// callers cannot tell a name with no snapshots from an unreachable server.
nb::object snapshots_named(nb::object self, nb::object name, nb::object ready_only) {
    nb::object failure;
    nb::object found;
    nb::object client;
    try {
        client = self.attr("_manager")();
        found = M.attr("list_snapshots_named")(client, name, nb::arg("ready_only") = ready_only);
    } catch (...) {
        failure = catch_ordinary();
    }
    // The client is set only when the manager was created, and it is closed before either return
    // path.
    if (client.is_valid()) close_quietly(client);
    if (failure.is_valid()) {
        warn(log_text("OpenSandbox snapshot lookup failed for {!r}: {}", {name, failure}));
        return nb::list();
    }
    return found;
}

// Returns the name rather than a snapshot id, and any non-empty Ready listing counts; a failed
// lookup gives an empty list, and so None.
nb::object resolve_ref(nb::object self, nb::object template_id) {
    nb::object found = self.attr("_snapshots_named")(template_id, nb::arg("ready_only") = true);
    return truthy(found) ? template_id : nb::none();
}

// False both when no Ready snapshot exists and when the lookup fails.
nb::object is_usable(nb::object self, nb::object template_id) {
    return nb::bool_(!self.attr("_resolve_ref")(template_id).is_none());
}

// A failed result never carries a template reference; detail and logs go into the result
// unchanged.
nb::object failed(nb::object self, nb::object detail, nb::object logs) {
    return M.attr("TemplateBuildResult")(nb::arg("status") = M.attr("TemplateBuildStatus").attr("FAILED"),
                                         nb::arg("template_ref") = nb::none(), nb::arg("detail") = detail,
                                         nb::arg("logs") = logs);
}

// ---- image and registry credentials ---------------------------------------------------------

nb::object image_arg(nb::object self, nb::object spec) {
    // Fallback order is spec.image, then the deprecated base_template, then Config.DEFAULT_IMAGE;
    // the test is truthiness, so an empty image string falls through too, even though the spec
    // validator accepts it as a given image.
    nb::object given = spec.attr("image");
    nb::object image = given;
    if (!truthy(image)) image = quiet_field(spec, "base_template");
    if (!truthy(image)) image = M.attr("Config").attr("DEFAULT_IMAGE");
    nb::object auth = spec.attr("registry_auth");
    if (auth.is_none()) return image;
    // Example: image '' with registry_auth set passes validation, but given is falsy here, so the
    // warning is logged and the resolved image is returned as a plain string without the
    // credentials.
    if (!truthy(given)) {
        // The credentials authenticate the image they came with; a fallback image is
        // pulled from its own registry without them.
        warn(log_text("registry_auth is ignored for template {!r}: no image was given, so {} is pulled "
                      "without credentials",
                      {spec.attr("template_id"), image}));
        return image;
    }
    // Only with an image given and credentials present is the image wrapped in a SandboxImageSpec
    // carrying a basic login; every other path returns the image as is.
    auto [username, password] = unpack_pair(self.attr("_to_basic_credentials")(auth));
    nb::object login = M.attr("SandboxImageAuth")(nb::arg("username") = username, nb::arg("password") = password);
    return M.attr("SandboxImageSpec")(nb::arg("image") = image, nb::arg("auth") = login);
}

// Basic credentials pass through, AWS keys are exchanged for an ECR login, and GCP credentials use
// the user name _json_key with the service-account JSON as the password; any other type raises
// ValueError naming that type.
nb::object to_basic_credentials(nb::object self, nb::object auth) {
    if (nb::isinstance(auth, M.attr("BasicAuth"))) return nb::make_tuple(auth.attr("username"), auth.attr("reveal_password")());
    if (nb::isinstance(auth, M.attr("AwsAuth"))) return self.attr("_ecr_credentials")(auth);
    if (nb::isinstance(auth, M.attr("GcpAuth")))
        return nb::make_tuple(nb::str("_json_key"), auth.attr("resolved_service_account_json")());
    raise_type(PyExc_ValueError, nb::str("Unsupported registry auth: ") + nb::str(auth.type().attr("__name__")));
}

// Makes an ECR client from the stored key pair and region, asks for an authorization token, and
// decodes it from base64 into a user name and password.
nb::object ecr_credentials(nb::object auth) {
    // The AWS SDK is loaded only when a build needs it.
    nb::object import_module = M.attr("importlib").attr("import_module");
    nb::object boto3 = import_module("boto3");
    nb::object base64 = import_module("base64");
    nb::object access_key_id = auth.attr("access_key_id");
    nb::object secret = auth.attr("reveal_secret_key")();
    nb::object region = auth.attr("region");
    nb::object client = boto3.attr("client")("ecr", nb::arg("aws_access_key_id") = access_key_id,
                                             nb::arg("aws_secret_access_key") = secret,
                                             nb::arg("region_name") = region);
    nb::object response;
    // std::exception_ptr holds any exception, interrupts included, so the client is closed before
    // the failure is rethrown unchanged.
    std::exception_ptr failure;
    try {
        response = client.attr("get_authorization_token")();
    } catch (...) {
        failure = std::current_exception();
    }
    close_quietly(client);
    if (failure) std::rethrow_exception(failure);
    // Only the first authorizationData entry is read.
    nb::object token = nb::borrow(nb::borrow(response["authorizationData"])[0])["authorizationToken"];
    nb::object text = base64.attr("b64decode")(token).attr("decode")();
    // Splits at the first colon only, so a password that contains colons survives: "user:pa:ss"
    // gives ("user", "pa:ss").
    auto [username, password] = unpack_pair(text.attr("split")(":", 1));
    return nb::make_tuple(username, password);
}

// ---- the build ---------------------------------------------------------------------------------

nb::object execution_output(nb::object execution) {
    // A missing logs object or stream gives "" for that stream; otherwise each message's text
    // loses its trailing newlines and the texts are joined with "\n": messages "a\n" and "b\n"
    // give "a\nb".
    nb::object logs = nb::getattr(execution, "logs", nb::none());
    auto joined = [&](const char* stream) -> nb::object {
        nb::list lines;
        nb::object messages = logs.is_none() ? nb::none() : nb::getattr(logs, stream, nb::none());
        if (!messages.is_none()) {
            for (nb::handle item : messages) lines.append(nb::borrow(item.attr("text")).attr("rstrip")("\n"));
        }
        return nb::str("\n").attr("join")(lines);
    };
    return nb::make_tuple(joined("stdout"), joined("stderr"));
}

// An error with both name and value reads as "ValueError: bad input"; any other object falls back
// to str().
nb::object error_text(nb::handle error) {
    if (nb::hasattr(error, "name") && nb::hasattr(error, "value"))
        return nb::str("{}: {}").attr("format")(error.attr("name"), error.attr("value"));
    return nb::str(error);
}

// Each package is shell-quoted before joining, so a requirement such as numpy>=1.26 reaches pip as
// one argument instead of a shell redirection.
nb::object install_packages(nb::object self, nb::object sandbox, nb::object packages) {
    nb::list quoted;
    for (nb::handle package : packages) quoted.append(M.attr("shlex").attr("quote")(package));
    nb::object joined = nb::str(" ").attr("join")(quoted);
    info(nb::str("Installing packages into OpenSandbox build sandbox: ") + nb::str(joined));
    // The same limit as an install in a running sandbox: the server stops a hanging pip,
    // which ends the stream this thread waits on.
    nb::object opts = M.attr("RunCommandOpts")(nb::arg("timeout") = seconds(M.attr("DEFAULT_INSTALL_TIMEOUT")));
    nb::object execution =
        sandbox.attr("commands").attr("run")(nb::str("pip install -q ") + nb::str(joined), nb::arg("opts") = opts);
    // The run counts as failed when error is truthy, when exit_code is present and not 0, or when
    // success is exactly False; a missing exit_code or success is not a failure on its own.
    auto [stdout_, stderr_] = unpack_pair(self.attr("_execution_output")(execution));
    nb::object error = nb::getattr(execution, "error", nb::none());
    nb::object exit_code = nb::getattr(execution, "exit_code", nb::none());
    nb::object success = nb::getattr(execution, "success", nb::none());
    bool has_error = !error.is_none() && truthy(error);
    bool bad_exit = !exit_code.is_none() && !exit_code.equal(nb::int_(0));
    if (has_error || bad_exit || success.is(Py_False)) {
        // The failure reason prefers stderr, then the error's text, then stdout, taking the first
        // that is non-empty.
        nb::object reason = stderr_;
        if (!truthy(reason) && has_error) reason = error_text(error);
        if (!truthy(reason)) reason = stdout_;
        raise_type(PyExc_RuntimeError, nb::str("pip install failed: ") + nb::str(reason));
    }
    // On success the output is stdout then stderr, joined by a newline and skipping either one
    // that is empty.
    nb::list parts;
    if (truthy(stdout_)) parts.append(stdout_);
    if (truthy(stderr_)) parts.append(stderr_);
    return nb::str("\n").attr("join")(parts);
}

// Polls the snapshot on a monotonic deadline: Ready gives true; Failed, a get_snapshot error or
// the deadline passing gives false. A failed read is not retried. With the defaults of 180 s and 2
// s, there are about 90 polls at most.
nb::object wait_until_ready(nb::object self, nb::object snapshot_id) {
    nb::object client = self.attr("_manager")();
    std::exception_ptr escaping;
    nb::object verdict = nb::bool_(false);
    try {
        nb::object time = M.attr("time");
        nb::object limit = self.attr("_snapshot_ready_timeout");
        // The deadline is checked only before each poll, so the last sleep can run past it by up
        // to one poll interval.
        nb::object deadline = time.attr("monotonic")() + limit;
        bool decided = false;
        while (!decided && time.attr("monotonic")() < deadline) {
            nb::object snapshot;
            nb::object failure;
            try {
                snapshot = client.attr("get_snapshot")(snapshot_id);
            } catch (...) {
                failure = catch_ordinary();
            }
            if (failure.is_valid()) {
                warn(log_text("OpenSandbox get_snapshot failed for {}: {}", {snapshot_id, failure}));
                decided = true;
                break;
            }
            nb::object status = snapshot.attr("status");
            // A snapshot without status counts as state "", which is neither Ready nor Failed, so
            // polling goes on.
            nb::object state = status.is_none() ? nb::str("") : nb::borrow(status.attr("state"));
            if (state.equal(M.attr("SNAPSHOT_READY_STATE"))) {
                verdict = nb::bool_(true);
                decided = true;
                break;
            }
            if (state.equal(M.attr("SNAPSHOT_FAILED_STATE"))) {
                nb::object why = status.is_none() ? nb::str("") : nb::borrow(status.attr("message"));
                // A Failed status whose message is None is logged with an empty reason.
                if (why.is_none()) why = nb::str("");
                warn(log_text("OpenSandbox snapshot {} failed: {}", {snapshot_id, why}));
                decided = true;
                break;
            }
            time.attr("sleep")(self.attr("_snapshot_poll_interval"));
        }
        // Each early exit sets decided, so only leaving the loop because the deadline passed logs
        // this timeout warning.
        if (!decided) warn(log_text("OpenSandbox snapshot {} not Ready within {}s", {snapshot_id, limit}));
    } catch (...) {
        escaping = std::current_exception();
    }
    // The manager is closed on every path; anything raised outside the get_snapshot call, such as
    // an interrupt during sleep, is rethrown only after that.
    close_quietly(client);
    if (escaping) std::rethrow_exception(escaping);
    return verdict;
}

// A snapshot without status counts as state "", which the cleanup treats as unsettled and keeps.
nb::object state_of(nb::handle snapshot) {
    nb::object status = nb::getattr(snapshot, "status", nb::none());
    return status.is_none() ? nb::str("") : nb::borrow(status.attr("state"));
}

// Uses Python's < on the created_at values; a comparison that fails raises, and the cleanup's
// outer handler logs that and stops.
bool earlier(nb::handle a, nb::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
    if (!r) throw_error_already_set();
    return truthy(nb::steal(r));
}

// Lists every state of the name, finds the kept snapshot's creation time, then deletes only the
// others that are strictly older and settled (Ready or Failed); a failed delete is logged and the
// rest go on, while any other failure ends the cleanup with one warning.
void replace_older_snapshots(nb::object self, nb::object name, nb::object keep_id) {
    nb::object client;
    nb::object failure;
    try {
        client = self.attr("_manager")();
        nb::object listed = self.attr("_snapshots_named")(name, nb::arg("ready_only") = false);
        // Only snapshots made before the new one go: a newer one belongs to a build that
        // finished later, and must survive ours.
        nb::object kept_at;
        for (nb::handle snapshot : listed) {
            if (nb::borrow(snapshot.attr("id")).equal(keep_id)) kept_at = snapshot.attr("created_at");
        }
        // Used when the listing lacks the new snapshot, including a failed listing that came back
        // empty, in which case nothing else is deleted.
        if (!kept_at.is_valid()) kept_at = client.attr("get_snapshot")(keep_id).attr("created_at");
        nb::object ready = M.attr("SNAPSHOT_READY_STATE");
        nb::object failed_state = M.attr("SNAPSHOT_FAILED_STATE");
        for (nb::handle item : listed) {
            nb::object snapshot = nb::borrow(item);
            nb::object id = snapshot.attr("id");
            if (id.equal(keep_id)) continue;
            // The comparison is strict, so a snapshot created at exactly the same time as the kept
            // one is not deleted.
            if (!earlier(snapshot.attr("created_at"), kept_at)) continue;
            // One still being made may be what a concurrent build is waiting for.
            nb::object state = state_of(snapshot);
            if (!state.equal(ready) && !state.equal(failed_state)) continue;
            nb::object delete_failure;
            try {
                client.attr("delete_snapshot")(id);
            } catch (...) {
                delete_failure = catch_ordinary();
            }
            if (delete_failure.is_valid()) {
                warn(log_text("Failed to delete old snapshot {}: {}", {id, delete_failure}));
            } else {
                info(log_text("Deleted old OpenSandbox snapshot {} (name={})", {id, name}));
            }
        }
    } catch (...) {
        failure = catch_ordinary();
    }
    if (client.is_valid()) close_quietly(client);
    if (failure.is_valid()) warn(log_text("OpenSandbox snapshot cleanup failed for {!r}: {}", {name, failure}));
}

// None means the sandbox was never created. Kill and close are tried separately, so close still
// runs after a failed kill, and neither failure is raised.
void dispose_build_sandbox(nb::object sandbox) {
    if (sandbox.is_none()) return;
    nb::object failure;
    try {
        sandbox.attr("kill")();
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) warn(nb::str("Error killing build sandbox: ") + nb::str(failure));
    nb::object close_failure;
    try {
        sandbox.attr("close")();
    } catch (...) {
        close_failure = catch_ordinary();
    }
    if (close_failure.is_valid()) warn(nb::str("Error closing build sandbox: ") + nb::str(close_failure));
}

// Starts a sandbox, installs the packages, snapshots it under template_id and waits for Ready;
// ordinary errors in those steps become a FAILED result, while the build sandbox is disposed on
// every path.
nb::object build(nb::object self, nb::object spec) {
    nb::object template_id = spec.attr("template_id");
    nb::dict attrs;
    attrs[M.attr("SpanAttr").attr("TEMPLATE_ID")] = template_id;
    M.attr("set_current_span_attributes")(**attrs);
    if (truthy(quiet_field(spec, "dockerfile")))
        info(nb::str("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"));
    // Resolved before the sandbox exists, so an error here, such as a refused ECR token request,
    // leaves build as an exception with nothing to dispose.
    nb::object image = self.attr("_image_arg")(spec);

    nb::object sandbox = nb::none();
    nb::object install_log = nb::str("");
    nb::object snapshot_id;
    bool ready = false;
    nb::object failure;
    try {
        nb::object start_cmd = spec.attr("start_cmd");
        // A start_cmd is split shell-style: "python -m server --port 8080" becomes ["python",
        // "-m", "server", "--port", "8080"]; with no start_cmd, the default entrypoint is used.
        nb::object entrypoint = truthy(start_cmd) ? M.attr("shlex").attr("split")(start_cmd)
                                                  : M.attr("Config").attr("DEFAULT_CI_ENTRYPOINT");
        nb::dict kwargs;
        kwargs["connection_config"] = self.attr("_connection_config")();
        kwargs["ready_timeout"] = seconds(self.attr("_ready_timeout"));
        kwargs["skip_health_check"] = true;
        kwargs["entrypoint"] = entrypoint;
        nb::object pool_ref = self.attr("_pool_ref");
        // The pool extension is added only for a non-empty pool_ref.
        if (truthy(pool_ref)) kwargs["extensions"] = M.attr("Config").attr("pool_extension")(pool_ref);
        sandbox = M.attr("SandboxSync").attr("create")(image, **kwargs);
        nb::object packages = spec.attr("packages");
        // install_log is assigned only when the install returns, so a failed result carries
        // install output only when the failure came later, at snapshot creation or waiting; a pip
        // failure's output is in the error text instead.
        if (truthy(packages)) install_log = self.attr("_install_packages")(sandbox, packages);
        nb::object snapshot = sandbox.attr("create_snapshot")(nb::arg("name") = template_id);
        snapshot_id = snapshot.attr("id");
        // A snapshot that is not Ready ends as false rather than an exception, and is handled
        // after the sandbox is disposed.
        ready = truthy(self.attr("_wait_until_ready")(snapshot_id));
    } catch (...) {
        // Ordinary errors are kept to become a FAILED result; anything else is rethrown right
        // after disposal.
        nb::object caught = current_exception_object();
        if (!is_ordinary(caught)) {
            // An interrupt still frees the billed build sandbox on its way out.
            self.attr("_dispose_build_sandbox")(sandbox);
            rethrow_object(caught);
        }
        failure = caught;
    }
    if (failure.is_valid()) {
        warn(log_text("OpenSandbox snapshot build failed for {!r}: {}", {template_id, failure}));
        // The result is built before disposal, so a slow kill or close does not change its text.
        nb::object result = self.attr("_failed")(nb::str("snapshot build failed: ") + nb::str(failure),
                                                 nb::arg("logs") = install_log);
        self.attr("_dispose_build_sandbox")(sandbox);
        return result;
    }
    // The sandbox is gone before the Ready check and the cleanup, so neither of them keeps it
    // billed.
    self.attr("_dispose_build_sandbox")(sandbox);
    // When the wait fails, older snapshots of the name are left alone and the unready one is not
    // deleted here.
    if (!ready) {
        nb::object detail =
            log_text("snapshot {} did not reach '{}' state", {snapshot_id, M.attr("SNAPSHOT_READY_STATE")});
        return self.attr("_failed")(detail, nb::arg("logs") = install_log);
    }
    // Older snapshots go only after the new one is Ready, so a lookup of the name can find a Ready
    // snapshot throughout the swap.
    self.attr("_replace_older_snapshots")(template_id, nb::arg("keep_id") = snapshot_id);
    info(log_text("OpenSandbox snapshot built: name={} id={}", {template_id, snapshot_id}));
    // A success carries the reference built from the name and the combined pip output.
    return M.attr("TemplateBuildResult")(nb::arg("status") = M.attr("TemplateBuildStatus").attr("SUCCESS"),
                                         nb::arg("template_ref") = self.attr("_make_ref")(template_id),
                                         nb::arg("logs") = install_log);
}

void define(module_builder& m) {
    m.doc("OpenSandbox template builder: named snapshots built from container images with extra packages.");
    const char* hint =
        "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: "
        "pip install 'vindra-tools[opensandbox]'";
    // Each OpenSandbox import carries the same install hint for the optional dependency.
    m.import_from_or_hint("opensandbox.config.connection_sync", {"ConnectionConfigSync"}, hint);
    m.import_from_or_hint("opensandbox.models.execd", {"RunCommandOpts"}, hint);
    m.import_from_or_hint("opensandbox.models.sandboxes", {"SandboxImageAuth", "SandboxImageSpec", "SnapshotInfo"},
                          hint);
    m.import_from_or_hint("opensandbox.sync.manager", {"SandboxManagerSync"}, hint);
    m.import_from_or_hint("opensandbox.sync.sandbox", {"SandboxSync"}, hint);

    // importlib is what lets the ECR path load boto3 and base64 only when AWS credentials are
    // used.
    m.import("importlib");
    m.import("shlex");
    m.import("time");
    m.import_from("datetime", {"timedelta"});
    m.import_from("typing", {"Any", "Optional", "Union"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_INSTALL_TIMEOUT", "OpenSandboxConfig as Config"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots",
                  {"SNAPSHOT_FAILED_STATE", "SNAPSHOT_READY_STATE", "list_snapshots_named"});
    m.import_from("vindra_tools.code_interpreter.code_template.models",
                  {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                   "TemplateBuildStatus", "TemplateSpec"});
    m.import_from("vindra_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    // Defaults for the constructor: a 2-second poll interval within a 180-second limit.
    m.exec(R"PY(
_SNAPSHOT_POLL_INTERVAL_SECONDS = 2.0
_SNAPSHOT_READY_TIMEOUT_SECONDS = 180
)PY");

    m.klass("class OpenSandboxTemplateBuilder(BaseTemplateBuilder): 'Builds OpenSandbox templates as named "
            "snapshots of a sandbox started from an image, with extra pip packages.'",
            [](class_builder& c) {
                // Keyword-only arguments keep the order of the several timeouts out of callers'
                // hands.
                c.def("def __init__(self, *, api_key: Optional[str] = None, domain: str = Config.DEFAULT_DOMAIN, "
                      "protocol: str = Config.DEFAULT_PROTOCOL, use_server_proxy: bool = True, "
                      "ready_timeout: int = Config.DEFAULT_READY_TIMEOUT, "
                      "snapshot_ready_timeout: int = _SNAPSHOT_READY_TIMEOUT_SECONDS, "
                      "snapshot_poll_interval: float = _SNAPSHOT_POLL_INTERVAL_SECONDS, "
                      "pool_ref: Optional[str] = None) -> None:\n"
                      "    'Keep the server settings; nothing is contacted until a call needs it.'",
                      init);
                c.def("@property\ndef provider(self) -> SandboxProvider:\n"
                      "    'Always SandboxProvider.OPENSANDBOX.'",
                      provider);
                c.def("@property\ndef supports_build(self) -> bool:\n    'Always true.'", supports_build);
                c.def("def is_usable(self, template_id: str) -> bool:\n"
                      "    'Whether a Ready snapshot named `template_id` exists (false when the lookup fails).'",
                      is_usable);
                // The traced span gets its backend set at definition, and build itself adds the
                // template id to the current span.
                c.def("@traced(SpanName.TEMPLATE_BUILD, **{SpanAttr.BACKEND: 'opensandbox'})\n"
                      "def build(self, spec: TemplateSpec) -> TemplateBuildResult:\n"
                      "    'Snapshot a sandbox started from the image with the packages installed, as `template_id`.'",
                      build);
                c.def("def _image_arg(self, spec: TemplateSpec) -> Union[str, SandboxImageSpec]:\n"
                      "    'The image to build from, with a registry login when credentials came with it.'",
                      image_arg);
                c.def("def _to_basic_credentials(self, auth: RegistryAuth) -> tuple[str, str]:\n"
                      "    'The user name and password of a registry login for any supported credential.'",
                      to_basic_credentials);
                // Static because it needs only the credentials, not the builder's server settings.
                c.def("@staticmethod\ndef _ecr_credentials(auth: AwsAuth) -> tuple[str, str]:\n"
                      "    'A short-lived ECR registry login minted with the AWS credentials.'",
                      ecr_credentials);
                c.def("def _resolve_ref(self, template_id: str) -> Optional[str]:\n"
                      "    'The name itself when a Ready snapshot of it exists, else None.'",
                      resolve_ref);
                c.def("def _snapshots_named(self, name: str, *, ready_only: bool) -> list[SnapshotInfo]:\n"
                      "    'Snapshots named exactly `name`, newest first; empty when the lookup fails.'",
                      snapshots_named);
                c.def("def _wait_until_ready(self, snapshot_id: str) -> bool:\n"
                      "    'Poll until the snapshot is Ready (true) or Failed, unreadable or late (false).'",
                      wait_until_ready);
                c.def("def _replace_older_snapshots(self, name: str, *, keep_id: str) -> None:\n"
                      "    'Delete the settled snapshots of the name made before the one kept; never raises.'",
                      replace_older_snapshots);
                c.def("def _install_packages(self, sandbox: SandboxSync, packages: list[str]) -> str:\n"
                      "    'pip install the packages in the build sandbox; the combined output.'",
                      install_packages);
                c.def("@staticmethod\ndef _execution_output(execution: Any) -> tuple[str, str]:\n"
                      "    'The stdout and stderr text of a command run.'",
                      execution_output);
                // Static so build can call it on an interrupt path without any builder state.
                c.def("@staticmethod\ndef _dispose_build_sandbox(sandbox: Optional[SandboxSync]) -> None:\n"
                      "    'Kill, then close, the build sandbox; failures are only logged.'",
                      dispose_build_sandbox);
                c.def("def _connection_config(self) -> ConnectionConfigSync:\n"
                      "    'New connection settings for the server.'",
                      connection_config);
                // Each call gets a new manager from _connection_config, so the snapshot lookup,
                // the wait and the cleanup each open and close their own.
                c.def("def _manager(self) -> SandboxManagerSync:\n"
                      "    'A new snapshot manager bound to the server; the caller closes it.'",
                      manager);
                c.def("def _failed(self, detail: str, *, logs: str = '') -> TemplateBuildResult:\n"
                      "    'A failed build result.'",
                      failed);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_template.opensandbox_template_builder", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template::opensandbox_template_builder
