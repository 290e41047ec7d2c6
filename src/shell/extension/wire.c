/* The web-process side of the command wire.
 *
 * At each new document of a page's MAIN FRAME (never an iframe), in the main world, it calls the page script
 * that the UI process handed over as initialisation data: a JS expression that evaluates to a function,
 * given one argument invoke(cmd, args, body) -> Promise. Each invoke sends the UI process one message
 * "dovrel-invoke" with (frame URI, command, the arguments' JSON text); the UI process answers (ok, payload):
 * ok resolves the promise with the value of the JSON text payload, read here without a JS string of it,
 * otherwise it rejects with Error(payload), through one settling function made once per document. A large
 * JSON answer comes instead as UTF-16 text in a memory file beside the reply (payload then empty). A body
 * (a Uint8Array: a file's bytes) goes beside the message as the one descriptor of its fd list: a memory
 * file holding a copy of the bytes, sealed so that nothing can change it once sent. Large files thus never
 * become text, nor part of the message itself.
 *
 * A page has at most CALLS_IN_FLIGHT_MAX calls on their way to the UI process at once; the rest wait here,
 * first come first sent, each sent as an answer comes. The web process thus holds at most that many answers
 * of a page at once, however many calls its script fires: answers cannot pile up faster than the page's
 * main thread turns them into values. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>
#include <JavaScriptCore/JavaScript.h>

static char *page_script = NULL;

/* One per document, made with its invoke: the function that settles a call with the answer, so an answer
 * costs a call, never the compiling of a new function. Settling from here is outside any task of the page's
 * event loop, so the promise's reactions would wait for the next task that ends, and a storm of answers
 * would pile up in settled promises meanwhile (hundreds of megabytes of values). Dispatching an event runs
 * the reactions as the listener returns. What it uses is taken before any page script can replace it. */
static const char SETTLER[] =
    "(function(){var t=new EventTarget(),d=EventTarget.prototype.dispatchEvent,E=Event,apply=Reflect.apply;"
    "t.addEventListener('settled',function(){});"
    "return function(resolve,reject,ok,v){if(ok)resolve(v);else reject(new Error(v));apply(d,t,[new E('settled')]);};"
    "})()";

/* Bodies on their way per page: each holds a descriptor here until its answer comes, so a page that sends
 * thousands at once would use up the process's descriptors and bring it down. Beyond this many, a call
 * with a body is refused at once. */
#define BODIES_IN_FLIGHT_MAX 64
static const char BODIES_KEY[] = "dovrel-bodies-in-flight";
static const char TOO_MANY_BODIES[] = "too many files on their way at once (at most 64): send again once some are answered";

static guint bodies_in_flight(WebKitWebPage *page) {
    return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(page), BODIES_KEY));
}

static void set_bodies_in_flight(WebKitWebPage *page, guint n) {
    g_object_set_data(G_OBJECT(page), BODIES_KEY, GUINT_TO_POINTER(n));
}

/* What settles a document's calls: its settling function, and a holder object through which a value made
 * by JavaScriptCore's C interface becomes a JSCValue (the one object both interfaces can name is the
 * global object, see make_holder). Shared by the document's invoke and each of its calls; the two JSCValues
 * keep the context and the holder alive for the C interface's references. */
typedef struct {
    JSCValue *settler;
    JSCValue *holder; /* NULL when it could not be made */
    JSGlobalContextRef global;
    JSObjectRef holder_object;
} Settling;

static void settling_clear(Settling *s) {
    g_clear_object(&s->settler);
    g_clear_object(&s->holder);
}

static void settling_release(Settling *s) { g_rc_box_release_full(s, (GDestroyNotify)settling_clear); }

typedef struct {
    Settling *settling;
    JSCValue *resolve;
    JSCValue *reject;
    WebKitWebPage *body_page; /* weak: the page whose count of bodies in flight this call holds one of */
    WebKitUserMessage *message; /* while the call waits its turn */
} Pending;

static void pending_free(Pending *p) {
    if (p->body_page) {
        guint n = bodies_in_flight(p->body_page);
        set_bodies_in_flight(p->body_page, n ? n - 1 : 0);
        g_object_remove_weak_pointer(G_OBJECT(p->body_page), (gpointer *)&p->body_page);
    }
    settling_release(p->settling);
    g_clear_object(&p->resolve);
    g_clear_object(&p->reject);
    g_clear_object(&p->message);
    g_free(p);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(Pending, pending_free)

/* Enough to keep the UI process's pools busy (16 threads each) with the next call already there as one
 * ends, while a storm of 2 MB answers holds the web process to tens of megabytes of them. */
#define CALLS_IN_FLIGHT_MAX 32
static const char FLOW_KEY[] = "dovrel-calls";

/* A page's calls: how many are on their way, and those waiting their turn (Pending, oldest first). Freed
 * with the page: its waiting calls are dropped unsent and unsettled, as their document is gone. */
typedef struct {
    guint in_flight;
    GQueue waiting;
} Flow;

static void flow_free(gpointer data) {
    Flow *f = data;
    g_queue_clear_full(&f->waiting, (GDestroyNotify)pending_free);
    g_free(f);
}

static Flow *flow_of(WebKitWebPage *page) {
    Flow *f = g_object_get_data(G_OBJECT(page), FLOW_KEY);
    if (!f) {
        f = g_new0(Flow, 1);
        g_queue_init(&f->waiting);
        g_object_set_data_full(G_OBJECT(page), FLOW_KEY, f, flow_free);
    }
    return f;
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data);

static void send_call(WebKitWebPage *page, Flow *f, Pending *p) {
    WebKitUserMessage *m = p->message;
    p->message = NULL;
    f->in_flight++;
    webkit_web_page_send_message_to_view(page, m, NULL, on_reply, p);
    g_object_unref(m);
}

/* Sends the waiting calls that now have room. */
static void send_waiting(WebKitWebPage *page, Flow *f) {
    while (f->in_flight < CALLS_IN_FLIGHT_MAX && !g_queue_is_empty(&f->waiting))
        send_call(page, f, g_queue_pop_head(&f->waiting));
}

/* What invoke's native half needs: the page, and its document's settler. The page is held weakly: another
 * document of the site may keep invoke (a page object's method) and call it after the window has closed,
 * when the page is gone and the pointer is cleared. */
typedef struct {
    WebKitWebPage *page;
    Settling *settling;
} Sender;

static void sender_free(gpointer data) {
    Sender *s = data;
    if (s->page) g_object_remove_weak_pointer(G_OBJECT(s->page), (gpointer *)&s->page);
    settling_release(s->settling);
    g_free(s);
}

static void settle_with(Pending *p, gboolean ok, JSCValue *value) {
    JSCContext *ctx = jsc_value_get_context(p->settling->settler);
    g_autoptr(JSCValue) flag = jsc_value_new_boolean(ctx, ok);
    g_autoptr(JSCValue) r = jsc_value_function_call(p->settling->settler, JSC_TYPE_VALUE, p->resolve,
                                                    JSC_TYPE_VALUE, p->reject, JSC_TYPE_VALUE, flag,
                                                    JSC_TYPE_VALUE, value, G_TYPE_NONE);
    /* An exception left by the settling must not read as the next answer's failure. */
    jsc_context_clear_exception(ctx);
}

/* ok: payload is JSON text (UTF-8), read straight into its value. Otherwise payload is the error's message. */
static void settle(Pending *p, gboolean ok, const char *payload) {
    JSCContext *ctx = jsc_value_get_context(p->settling->settler);
    g_autoptr(JSCValue) value = NULL;
    if (ok) {
        value = jsc_value_new_from_json(ctx, payload);
        if (!value || jsc_context_get_exception(ctx)) {
            jsc_context_clear_exception(ctx);
            g_clear_object(&value);
            ok = FALSE;
            payload = "malformed answer";
        }
    }
    if (!value) value = jsc_value_new_string(ctx, payload);
    settle_with(p, ok, value);
}

/* ok with JSON text in UTF-16, which JavaScriptCore's C interface reads as it stands; the value then
 * crosses to the GLib interface through the document's holder. */
static void settle_utf16(Pending *p, const JSChar *text, gsize length) {
    Settling *s = p->settling;
    if (!s->holder) {
        g_autofree char *utf8 = g_utf16_to_utf8(text, (glong)length, NULL, NULL, NULL);
        settle(p, utf8 != NULL, utf8 ? utf8 : "malformed answer");
        return;
    }
    JSStringRef string = JSStringCreateWithCharacters(text, length);
    JSValueRef parsed = JSValueMakeFromJSONString(s->global, string);
    JSStringRelease(string);
    if (!parsed) {
        settle(p, FALSE, "malformed answer");
        return;
    }
    JSObjectSetPropertyAtIndex(s->global, s->holder_object, 0, parsed, NULL);
    g_autoptr(JSCValue) value = jsc_value_object_get_property_at_index(s->holder, 0);
    JSObjectSetPropertyAtIndex(s->global, s->holder_object, 0, JSValueMakeNull(s->global), NULL);
    settle_with(p, TRUE, value);
}

/* A large answer's text is read into a buffer kept for the next one (fresh memory for each costs more here
 * than the copy), up to this size; a larger answer has a buffer of its own. */
#define ANSWER_BUFFER_KEPT (16u << 20)

/* ok with the answer in the memory file `fd`: UTF-16 JSON text. */
static void settle_from_file(Pending *p, int fd) {
    static guint8 *kept = NULL;
    static gsize kept_size = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % 2 != 0 ||
        (guint64)st.st_size / 2 > G_MAXINT32) {
        settle(p, FALSE, "malformed answer");
        return;
    }
    gsize size = (gsize)st.st_size;
    g_autofree guint8 *own = NULL;
    guint8 *buffer;
    if (size <= ANSWER_BUFFER_KEPT) {
        if (size > kept_size) {
            g_free(kept);
            kept = g_try_malloc(size);
            kept_size = kept ? size : 0;
        }
        buffer = kept;
    } else {
        buffer = own = g_try_malloc(size);
    }
    if (!buffer) {
        settle(p, FALSE, "the answer is too large to read");
        return;
    }
    /* From the start: the writer's offset, which this descriptor shares, is at the end. */
    for (gsize got = 0; got < size;) {
        struct iovec rest = {buffer + got, size - got};
        ssize_t n = preadv(fd, &rest, 1, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            settle(p, FALSE, n < 0 ? g_strerror(errno) : "malformed answer");
            return;
        }
        got += (gsize)n;
    }
    settle_utf16(p, (const JSChar *)buffer, size / 2);
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
    g_autoptr(Pending) p = data;
    g_autoptr(GError) error = NULL;
    WebKitWebPage *page = WEBKIT_WEB_PAGE(source);
    g_autoptr(WebKitUserMessage) reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
    /* The next call goes before this one settles: settling runs page code, whose new calls queue behind. */
    Flow *f = g_object_get_data(G_OBJECT(page), FLOW_KEY);
    if (f) {
        if (f->in_flight) f->in_flight--;
        send_waiting(page, f);
    }
    if (!reply) {
        settle(p, FALSE, error ? error->message : "no answer");
        return;
    }
    GVariant *params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
        settle(p, FALSE, "malformed answer");
        return;
    }
    g_autoptr(GVariant) flag = g_variant_get_child_value(params, 0);
    g_autoptr(GVariant) text = g_variant_get_child_value(params, 1);
    if (!g_variant_get_boolean(flag)) {
        settle(p, FALSE, g_variant_get_string(text, NULL));
        return;
    }
    GUnixFDList *fds = webkit_user_message_get_fd_list(reply);
    if (fds) {
        int fd = g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, NULL) : -1;
        if (fd < 0) {
            settle(p, FALSE, "malformed answer");
            return;
        }
        settle_from_file(p, fd);
        close(fd);
        return;
    }
    /* The JSON text is read where it lies. Taken as a string, the whole of it would first be checked for
     * UTF-8 (the message counts as untrusted here), a pass that the JSON reader makes anyway; it needs only
     * the terminating NUL. */
    gsize size = g_variant_get_size(text);
    const char *json = g_variant_get_data(text);
    if (!json || size == 0 || json[size - 1] != '\0') {
        settle(p, FALSE, "malformed answer");
        return;
    }
    settle(p, TRUE, json);
}

/* A sealed memory file holding `size` bytes from `data`, or -1 with errno set. */
static int sealed_copy(const guint8 *data, gsize size) {
    int fd = memfd_create("dovrel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            errno = e;
            return -1;
        }
        data += n;
        size -= (gsize)n;
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* invoke's native half: (command, arguments' JSON text, body or null, resolve, reject). */
static void native_send(const char *command, const char *args, JSCValue *body, JSCValue *resolve,
                        JSCValue *reject, gpointer user_data) {
    Sender *sender = user_data;
    WebKitWebPage *page = sender->page;
    if (!page) {
        Pending gone = {sender->settling, resolve, reject};
        settle(&gone, FALSE, "the window is gone");
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame *frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const char *uri = frame ? webkit_frame_get_uri(frame) : NULL;
    Pending *p = g_new0(Pending, 1);
    p->settling = g_rc_box_acquire(sender->settling);
    p->resolve = g_object_ref(resolve);
    p->reject = g_object_ref(reject);
    /* The body's bytes are copied out while this call holds the script: no page code runs meanwhile. */
    g_autoptr(GUnixFDList) fds = NULL;
    if (body && jsc_value_is_typed_array(body)) {
        if (bodies_in_flight(page) >= BODIES_IN_FLIGHT_MAX) {
            g_autoptr(Pending) refused = p;
            settle(refused, FALSE, TOO_MANY_BODIES);
            return;
        }
        gsize size = jsc_value_typed_array_get_size(body);
        const guint8 *data = size ? jsc_value_typed_array_get_data(body, NULL) : NULL;
        int fd = sealed_copy(data, data ? size : 0);
        if (fd < 0) {
            g_autoptr(Pending) failed = p;
            settle(failed, FALSE, g_strerror(errno));
            return;
        }
        fds = g_unix_fd_list_new_from_array(&fd, 1);
        set_bodies_in_flight(page, bodies_in_flight(page) + 1);
        p->body_page = page;
        g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&p->body_page);
    }
    /* A message's texts must be UTF-8: a name that is not becomes no name, which the UI process refuses. */
    if (!command || !g_utf8_validate(command, -1, NULL)) command = "";
    GVariant *params = g_variant_new("(sss)", uri ? uri : "", command, args ? args : "null");
    p->message = g_object_ref_sink(fds ? webkit_user_message_new_with_fd_list("dovrel-invoke", params, fds)
                                       : webkit_user_message_new("dovrel-invoke", params));
    Flow *f = flow_of(page);
    g_queue_push_tail(&f->waiting, p);
    send_waiting(page, f);
}

/* The document's holder: made through the GLib interface and found through the C interface, by a property
 * of the global object that is set and removed again before any page script runs. Without it, large
 * answers are read through the GLib interface after all. */
static void make_holder(Settling *s, JSCContext *ctx, WebKitFrame *frame, WebKitScriptWorld *world) {
    static const char NAME[] = "__dovrelHolder";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef global = webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!global) return;
    g_autoptr(JSCValue) holder = jsc_value_new_object(ctx, NULL, NULL);
    jsc_context_set_value(ctx, NAME, holder);
    JSStringRef name = JSStringCreateWithUTF8CString(NAME);
    JSObjectRef object = JSContextGetGlobalObject(global);
    JSValueRef found = JSObjectGetProperty(global, object, name, NULL);
    JSObjectDeleteProperty(global, object, name, NULL);
    JSStringRelease(name);
    if (!found || !JSValueIsObject(global, found)) return;
    /* Without a prototype, so that storing into it never meets a setter that a page put on Object's. */
    JSObjectSetPrototype(global, (JSObjectRef)found, JSValueMakeNull(global));
    s->global = global;
    s->holder_object = (JSObjectRef)found;
    s->holder = g_steal_pointer(&holder);
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer unused) {
    if (!page_script || !webkit_frame_is_main_frame(frame)) return;
    g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    Sender *sender = g_new0(Sender, 1);
    sender->page = page;
    g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&sender->page);
    sender->settling = g_rc_box_new0(Settling);
    sender->settling->settler = jsc_context_evaluate(ctx, SETTLER, -1);
    make_holder(sender->settling, ctx, frame, world);
    g_autoptr(JSCValue) send = jsc_value_new_function(ctx, NULL, G_CALLBACK(native_send), sender, sender_free,
                                                      G_TYPE_NONE, 5, G_TYPE_STRING, G_TYPE_STRING,
                                                      JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    /* invoke(cmd, args, body): the JSON text is made here, in the page, so only plain data crosses; a body
     * that is not a typed array is not sent (native_send looks). */
    g_autoptr(JSCValue) make = jsc_context_evaluate(
        ctx,
        "(function(send){return function invoke(cmd,args,body){return new Promise(function(res,rej){"
        "var name,text;try{name=String(cmd);text=JSON.stringify(args===undefined?null:args);}"
        "catch(e){rej(e);return;}send(name,text===undefined?'null':text,body===undefined?null:body,res,rej);"
        "});};})",
        -1);
    g_autoptr(JSCValue) invoke = jsc_value_function_call(make, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    g_autoptr(JSCValue) script = jsc_context_evaluate(ctx, page_script, -1);
    if (script && jsc_value_is_function(script)) {
        g_autoptr(JSCValue) r = jsc_value_function_call(script, JSC_TYPE_VALUE, invoke, G_TYPE_NONE);
    }
    JSCException *e = jsc_context_get_exception(ctx);
    if (e) {
        g_warning("page script failed: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    GVariant *data) {
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) page_script = g_variant_dup_string(data, NULL);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), NULL);
}
