/* The web-process side of the command wire.
 *
 * At each new document of a page's MAIN FRAME (never an iframe), in the main world, it calls the page script
 * that the UI process handed over as initialisation data: a JS expression that evaluates to a function,
 * given one argument invoke(cmd, args, body) -> Promise. Each invoke sends the UI process one message
 * "dovrel-invoke" with (frame URI, command, the arguments' JSON text); the UI process answers (ok, payload):
 * ok resolves the promise with the value of the JSON text payload, read here without a JS string of it,
 * otherwise it rejects with Error(payload), through one settling function made once per document. A large
 * JSON answer comes instead in a memory file beside the reply (payload then empty), as its text and the
 * terminating NUL. A body (a Uint8Array: a file's bytes) goes beside the message as the one descriptor of
 * its fd list: a memory file holding a copy of the bytes, sealed so that nothing can change it once sent.
 * Large files thus never become text, nor part of the message itself.
 *
 * A page has at most CALLS_IN_FLIGHT_MAX calls on their way to the UI process at once; the rest wait here,
 * first come first sent, each sent as an answer comes. The web process thus holds at most that many answers
 * of a page at once, however many calls its script fires: answers cannot pile up faster than the page's
 * main thread turns them into values.
 *
 * In EVERY frame, window.print() and document.execCommand('print') ask the UI process, over a socket of its
 * own (the print line), whether the origin of the calling document may print, before anything reaches
 * WebKit, and say when the call has returned. Every document that runs script is announced there with its
 * origin before its first script runs, and one of an origin that may not print says when it goes: WebKit's
 * own print request names no frame, and outside an allowed call under way the UI process lets it open the
 * dialog only while no such document runs script where it could have made the request. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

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

typedef struct {
    JSCValue *settler;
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
    g_clear_object(&p->settler);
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
    JSCValue *settler;
} Sender;

static void sender_free(gpointer data) {
    Sender *s = data;
    if (s->page) g_object_remove_weak_pointer(G_OBJECT(s->page), (gpointer *)&s->page);
    g_clear_object(&s->settler);
    g_free(s);
}

/* ok: payload is JSON text, read straight into its value (the UI process sends it in ASCII, which is read
 * as one-byte text). Otherwise payload is the error's message. */
static void settle(Pending *p, gboolean ok, const char *payload) {
    JSCContext *ctx = jsc_value_get_context(p->settler);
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
    g_autoptr(JSCValue) flag = jsc_value_new_boolean(ctx, ok);
    g_autoptr(JSCValue) settled G_GNUC_UNUSED =
        jsc_value_function_call(p->settler, JSC_TYPE_VALUE, p->resolve, JSC_TYPE_VALUE, p->reject, JSC_TYPE_VALUE,
                                flag, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    /* An exception left by the settling must not read as the next answer's failure. */
    jsc_context_clear_exception(ctx);
}

/* A large answer is read into a buffer kept for the next one (fresh memory for each costs more here than
 * the copy), up to this size; a larger answer has a buffer of its own. */
#define ANSWER_BUFFER_KEPT (16u << 20)

/* ok with the answer's JSON text in the memory file `fd`. */
static void settle_from_file(Pending *p, int fd) {
    static char *kept = NULL;
    static gsize kept_size = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || (guint64)st.st_size > G_MAXINT32) {
        settle(p, FALSE, "malformed answer");
        return;
    }
    gsize size = (gsize)st.st_size;
    g_autofree char *own = NULL;
    char *buffer;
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
    /* From the start: the writer's offset, which this descriptor shares, is at the end. (preadv, as a pread
     * into a buffer of unknown size stays unfortified, which the package's hardening check refuses.) */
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
    if (buffer[size - 1] != '\0') {
        settle(p, FALSE, "malformed answer");
        return;
    }
    settle(p, TRUE, buffer);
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
     * UTF-8 (the message counts as untrusted here), a pass over megabytes that the JSON reader makes anyway;
     * it needs only the terminating NUL. */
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
        Pending gone = {sender->settler, resolve, reject};
        settle(&gone, FALSE, "the window is gone");
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame *frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const char *uri = frame ? webkit_frame_get_uri(frame) : NULL;
    Pending *p = g_new0(Pending, 1);
    p->settler = g_object_ref(sender->settler);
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

/* ---- page prints --------------------------------------------------------------------------------------
 * The print line: a socket of the UI process's (its path and the token to present come with the
 * initialisation data), on which a print call asks whether it may go on and says when it has returned. The
 * answer is waited for here, blocking and bounded, without running any loop: none of the page's tasks, and
 * nothing the UI process sends, can run inside the page's call. A line that fails is closed, so that no
 * late answer can be taken for a later call's (the UI process then forgets that line's calls); the next
 * call opens a new one. */
static char *print_address = NULL; /* the socket's path */
static char *print_token = NULL;
static GSocket *print_socket = NULL;
/* The world in which a document's origin is read: no page script can reach or change what is read there. */
static WebKitScriptWorld *origin_world = NULL;

/* How long a print call waits for one answer of the UI process; without one, it goes no further. */
#define PRINT_ANSWER_WAIT_MS 5000
/* A longer origin (none is) is not asked about. */
#define ORIGIN_MAX 2048

static void print_line_close(void) {
    if (print_socket) g_socket_close(print_socket, NULL);
    g_clear_object(&print_socket);
}

/* Waits, polling the socket alone, until it is ready for `condition` or the deadline has passed. */
static gboolean print_line_wait(GIOCondition condition, gint64 deadline) {
    const gint64 left = deadline - g_get_monotonic_time();
    return left > 0 && g_socket_condition_timed_wait(print_socket, condition, left, NULL, NULL);
}

static gboolean print_line_write(const char *text, gint64 deadline) {
    gsize left = strlen(text);
    while (left > 0) {
        g_autoptr(GError) error = NULL;
        const gssize n = g_socket_send_with_blocking(print_socket, text, left, FALSE, NULL, &error);
        if (n > 0) {
            text += n;
            left -= (gsize)n;
        } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
                   !print_line_wait(G_IO_OUT, deadline)) {
            return FALSE;
        }
    }
    return TRUE;
}

static gboolean print_line_open(gint64 deadline) {
    if (print_socket) return TRUE;
    if (!print_address || !print_token) return FALSE;
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(print_address);
    print_socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, NULL);
    if (!print_socket) return FALSE;
    /* Never blocking, the connecting included: a line whose queue is full is tried again (print_line_ask). */
    g_socket_set_blocking(print_socket, FALSE);
    g_autofree char *hello = g_strdup_printf("hello %s\n", print_token);
    if (!g_socket_connect(print_socket, address, NULL, NULL) || !print_line_write(hello, deadline)) {
        print_line_close();
        return FALSE;
    }
    return TRUE;
}

/* Between two tries at the line. */
#define PRINT_LINE_RETRY_US 20000

/* Sends one line and returns the UI process's answer, 0 or 1; -1 when none came in time. A connection that
 * fails before its answer (a full queue, a line closed meanwhile) is closed, and, when `again`, the line
 * tried afresh while time is left: the UI process forgets the calls it had heard on the closed one. */
static int print_line_ask(const char *line, gboolean again) {
    const gint64 deadline = g_get_monotonic_time() + (gint64)PRINT_ANSWER_WAIT_MS * 1000;
    do {
        if (print_line_open(deadline) && print_line_write(line, deadline)) {
            for (;;) {
                char answer = 0;
                g_autoptr(GError) error = NULL;
                const gssize n = g_socket_receive_with_blocking(print_socket, &answer, 1, FALSE, NULL, &error);
                if (n == 1 && (answer == '0' || answer == '1')) return answer - '0';
                if (n >= 0 || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
                    !print_line_wait(G_IO_IN, deadline))
                    break;
            }
        }
        print_line_close();
        if (!print_address || !again) return -1;
        g_usleep(PRINT_LINE_RETRY_US);
    } while (g_get_monotonic_time() < deadline);
    return -1;
}

/* The document whose print calls these are: its frame and page, both held weakly, as the functions may
 * outlive them (a call then goes no further), and the page's id, to say a call has returned after all. Shared
 * by the gate's two functions, each holding a reference. */
typedef struct {
    WebKitWebPage *page;
    WebKitFrame *frame;
    guint64 page_id;
} PrintCaller;

static void print_caller_clear(gpointer data) {
    PrintCaller *c = data;
    if (c->page) g_object_remove_weak_pointer(G_OBJECT(c->page), (gpointer *)&c->page);
    if (c->frame) g_object_remove_weak_pointer(G_OBJECT(c->frame), (gpointer *)&c->frame);
}

static void print_caller_release(gpointer data) { g_rc_box_release_full(data, print_caller_clear); }

/* Numbers the documents announced, for the UI process. A frame whose current document the UI process counts
 * holds the line that says it is gone. */
static guint64 documents_announced = 0;
static const char GONE_LINE_KEY[] = "dovrel-gone-line";

/* The frame's counted document is gone (the next one replaces it, or the frame goes): the UI process hears so
 * before anything later of the page. Asked once: a document it still counts only keeps the page from printing
 * outside a call. */
static void counted_document_gone(gpointer line) {
    print_line_ask(line, FALSE);
    g_free(line);
}

/* Whether the running script is the frame's current document's: a wrapper kept from a document that is gone
 * runs in that document's script context. */
static gboolean is_current_document(WebKitFrame *frame) {
    JSCContext *running = jsc_context_get_current();
    g_autoptr(JSCContext) current =
        webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
    return running && running == current;
}

/* The serialised origin of the frame's document ("null" when it is opaque: data:, a sandbox without
 * allow-same-origin), read in a world of our own; NULL when it cannot be read. */
static char *document_origin(WebKitFrame *frame) {
    g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, origin_world);
    if (!ctx) return NULL;
    g_autoptr(JSCValue) value = jsc_context_evaluate(ctx, "self.origin", -1);
    if (jsc_context_get_exception(ctx)) {
        jsc_context_clear_exception(ctx);
        return NULL;
    }
    if (!value || !jsc_value_is_string(value)) return NULL;
    char *origin = jsc_value_to_string(value);
    gboolean fit = origin && *origin && strlen(origin) <= ORIGIN_MAX && g_utf8_validate(origin, -1, NULL);
    for (const char *p = origin; fit && *p; ++p) fit = (guchar)*p > ' ';
    if (!fit) g_clear_pointer(&origin, g_free);
    return origin;
}

/* A print call begins: the UI process judges the origin of the document whose script made it. Only for
 * the frame's current document: a wrapper kept from a document that is gone asks nothing. TRUE: the call
 * goes on to WebKit, and is under way until print_call_returned. */
static gboolean print_call_begins(gpointer data) {
    PrintCaller *c = data;
    if (!c->page || !c->frame || !print_address || !is_current_document(c->frame)) return FALSE;
    g_autofree char *origin = document_origin(c->frame);
    if (!origin) return FALSE;
    g_autofree char *line = g_strdup_printf("begin %" G_GUINT64_FORMAT " %s\n", c->page_id, origin);
    return print_line_ask(line, TRUE) == 1;
}

/* The call that began last has returned: the UI process takes no later request of WebKit's for it. */
static void print_call_returned(gpointer data) {
    PrintCaller *c = data;
    g_autofree char *line = g_strdup_printf("end %" G_GUINT64_FORMAT "\n", c->page_id);
    print_line_ask(line, TRUE);
}

/* A document that runs script appears in the frame, before its first script: the UI process hears its origin
 * and, when that origin may not print, counts the document until it goes. The frame's document before it, if
 * counted, goes with this. Without an answer the UI process may have counted it all the same. */
static void announce_document(WebKitWebPage *page, WebKitFrame *frame) {
    if (!print_address) return;
    g_autofree char *origin = document_origin(frame);
    g_autofree char *words = g_strdup_printf("%" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT, webkit_web_page_get_id(page),
                                             ++documents_announced);
    g_autofree char *open = g_strdup_printf("open %s %s\n", words, origin ? origin : "null");
    char *gone = print_line_ask(open, TRUE) != 0 ? g_strdup_printf("close %s\n", words) : NULL;
    g_object_set_data_full(G_OBJECT(frame), GONE_LINE_KEY, gone, gone ? counted_document_gone : NULL);
}

/* window.print and document.execCommand('print'), keeping their properties' attributes, replaced by ones
 * that make the call only once the UI process has let it through. Whatever they use is taken before any
 * page script runs; the command's name is read once, so what is checked is what is executed. Nothing is
 * ever printed here: a call that WebKit holds, or refuses, is left to WebKit. */
static const char PRINT_GATE[] =
    "(function(begin,end){var w=window,apply=Reflect.apply,S=String,lower=S.prototype.toLowerCase,"
    "own=Object.getOwnPropertyDescriptor,define=Object.defineProperty,D=w.Document&&w.Document.prototype,"
    "e=D&&own(D,'execCommand'),x=e&&e.value;"
    /* undefined when refused */
    "function gated(f,self,args){if(!begin())return;try{return apply(f,self,args);}finally{end();}}"
    "if(typeof x!=='function')return;"
    "e.value=function execCommand(c,u,v){c=S(c);if(apply(lower,c,[])!=='print')return apply(x,this,[c,u,v]);"
    "var r=gated(x,this,[c,u,v]);return r===undefined?false:r;};"
    "define(D,'execCommand',e);"
    "var d=own(w,'print');if(!d||typeof d.value!=='function')return;"
    "var p=d.value;d.value=function print(){gated(p,w,[]);};"
    "define(w,'print',d);"
    "})";

/* Gates the document's prints once: a frame's first document, about:blank, may hand its script globals on
 * to the document that follows it (a pop-up's page among them), which is announced as a new one all the same;
 * gated twice, each call would be asked about twice. The mark is kept in our own world, which goes with those
 * globals and which no page script can reach. */
static gboolean prints_gated_already(WebKitFrame *frame) {
    g_autoptr(JSCContext) own = webkit_frame_get_js_context_for_script_world(frame, origin_world);
    if (!own) return FALSE;
    g_autoptr(JSCValue) mark = jsc_context_get_value(own, "printsGated");
    if (mark && jsc_value_is_boolean(mark) && jsc_value_to_boolean(mark)) return TRUE;
    g_autoptr(JSCValue) yes = jsc_value_new_boolean(own, TRUE);
    jsc_context_set_value(own, "printsGated", yes);
    return FALSE;
}

static void gate_prints(JSCContext *ctx, WebKitWebPage *page, WebKitFrame *frame) {
    if (prints_gated_already(frame)) return;
    PrintCaller *c = g_rc_box_new0(PrintCaller);
    c->page = page;
    g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&c->page);
    c->frame = frame;
    g_object_add_weak_pointer(G_OBJECT(frame), (gpointer *)&c->frame);
    c->page_id = webkit_web_page_get_id(page);
    g_autoptr(JSCValue) begin = jsc_value_new_function(ctx, NULL, G_CALLBACK(print_call_begins), g_rc_box_acquire(c),
                                                       print_caller_release, G_TYPE_BOOLEAN, 0);
    g_autoptr(JSCValue) end = jsc_value_new_function(ctx, NULL, G_CALLBACK(print_call_returned), g_rc_box_acquire(c),
                                                     print_caller_release, G_TYPE_NONE, 0);
    print_caller_release(c); /* the two functions hold it */
    g_autoptr(JSCValue) install = jsc_context_evaluate(ctx, PRINT_GATE, -1);
    g_autoptr(JSCValue) gated G_GNUC_UNUSED =
        jsc_value_function_call(install, JSC_TYPE_VALUE, begin, JSC_TYPE_VALUE, end, G_TYPE_NONE);
    JSCException *e = jsc_context_get_exception(ctx);
    if (e) {
        g_warning("print calls not gated: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer unused) {
    g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    announce_document(page, frame);
    gate_prints(ctx, page, frame);
    if (!page_script || !webkit_frame_is_main_frame(frame)) return;
    Sender *sender = g_new0(Sender, 1);
    sender->page = page;
    g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)&sender->page);
    sender->settler = jsc_context_evaluate(ctx, SETTLER, -1);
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
        g_autoptr(JSCValue) installed G_GNUC_UNUSED =
            jsc_value_function_call(script, JSC_TYPE_VALUE, invoke, G_TYPE_NONE);
    }
    JSCException *e = jsc_context_get_exception(ctx);
    if (e) {
        g_warning("page script failed: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    GVariant *data) {
    /* (page script, print line's path, its token); an empty text is none. */
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sss)"))) {
        const char *script = NULL, *address = NULL, *token = NULL;
        g_variant_get(data, "(&s&s&s)", &script, &address, &token);
        if (*script) page_script = g_strdup(script);
        if (*address && *token) {
            print_address = g_strdup(address);
            print_token = g_strdup(token);
        }
    }
    origin_world = webkit_script_world_new_with_name("dovrel-origin");
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), NULL);
}
