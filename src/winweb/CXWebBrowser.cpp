/*
 * Hosts the browser control inside a plain window through OLE, with this one object acting as
 * client site, in-place site, frame, UI handler and event sink. create builds a chain of objects:
 * storage, then the OLE object, its in-place object and IWebBrowser2, then in-place activation
 * over the host's client area and a subscription to DWebBrowserEvents2. close releases that chain
 * in reverse, after which create may run again. navigate, setZoom, setSilent and
 * translateAccelerator all go through browser_ and do nothing while it is null. The reference
 * count only tracks calls, and most container callbacks simply accept or decline.
 */
#include "winweb/CXWebBrowser.h"

namespace veltrano {

namespace {

// navNoReadFromCache | navNoWriteToCache: the portal page is always fetched anew.
constexpr LONG kNavigateFlags = 0x04 | 0x08;

}  // namespace

// close runs first so every interface is released while OLE is still initialized; OleUninitialize
// is paired only with an OleInitialize that this object saw succeed.
CXWebBrowser::~CXWebBrowser() {
    close();
    if (oleInitialized_) OleUninitialize();
}

// Newest first, as create obtained them.
void CXWebBrowser::close() {
    // Unadvise needs the cookie returned by Advise; a zero cookie means Advise never succeeded, so
    // only the release is done. Resetting cookie_ lets a later create advise again.
    if (point_) {
        if (cookie_) point_->Unadvise(cookie_);
        point_->Release();
        point_ = nullptr;
        cookie_ = 0;
    }
    if (pointContainer_) {
        pointContainer_->Release();
        pointContainer_ = nullptr;
    }
    if (browser_) {
        browser_->Release();
        browser_ = nullptr;
    }
    if (inPlace_) {
        inPlace_->Release();
        inPlace_ = nullptr;
    }
    if (oleObject_) {
        // The client site is detached before Close, so the control keeps no site pointer back to
        // this object; CoDisconnectObject then cuts any remaining outside references to the
        // control.
        oleObject_->SetClientSite(nullptr);
        oleObject_->Close(OLECLOSE_NOSAVE);
        CoDisconnectObject(oleObject_, 0);
        oleObject_->Release();
        oleObject_ = nullptr;
    }
    // The storage is released last because the OLE object was created on it.
    if (storage_) {
        storage_->Release();
        storage_ = nullptr;
    }
}

bool CXWebBrowser::create(HWND host) {
    // This runs before the host check, so even a create with a bad host initializes OLE. A failed
    // attempt leaves the flag false, so the next create tries again.
    if (!oleInitialized_) oleInitialized_ = SUCCEEDED(OleInitialize(nullptr));
    if (!host || !IsWindow(host)) return false;
    // The count restarts at zero for each new control, so references held by an earlier control
    // are not carried over.
    refs_ = 0;
    host_ = host;
    // A null name gives a temporary compound file. On failure the pointer is cleared so that close
    // has nothing to release.
    if (FAILED(
            StgCreateDocfile(nullptr, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &storage_))) {
        storage_ = nullptr;
        return false;
    }
    RECT rect;
    // Each step runs only if the one before succeeded, through && short-circuiting. Whatever was
    // obtained before a failing step stays in its member and is freed by close below. The order
    // matters: the in-place object and IWebBrowser2 come from the OLE object, activation needs the
    // host's client rect, and the event connection point is found through the browser.
    bool ok =
        SUCCEEDED(OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr,
                            static_cast<IOleClientSite*>(this), storage_,
                            reinterpret_cast<void**>(&oleObject_))) &&
        oleObject_ && SUCCEEDED(OleSetContainedObject(oleObject_, FALSE)) &&
        SUCCEEDED(oleObject_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace_))) &&
        SUCCEEDED(oleObject_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_))) &&
        GetClientRect(host_, &rect) &&
        SUCCEEDED(oleObject_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(this), 0,
                                     host_, &rect)) &&
        SUCCEEDED(browser_->QueryInterface(IID_IConnectionPointContainer,
                                           reinterpret_cast<void**>(&pointContainer_))) &&
        SUCCEEDED(pointContainer_->FindConnectionPoint(DIID_DWebBrowserEvents2, &point_)) &&
        SUCCEEDED(point_->Advise(static_cast<IDispatch*>(this), &cookie_));
    // host_ is cleared too, so GetWindow and fitToHost no longer report or use the window after a
    // failed create.
    if (!ok) {
        close();
        host_ = nullptr;
    }
    return ok;
}

bool CXWebBrowser::navigate(const std::wstring& address) {
    if (!browser_) return false;
    // SysAllocStringLen with the string's size keeps the whole text. If allocation fails,
    // Navigate2 is never called and E_OUTOFMEMORY gives false. The VT_EMPTY variants leave target
    // frame, post data and headers unset, and VariantClear frees the BSTR.
    VARIANT url;
    VariantInit(&url);
    url.vt = VT_BSTR;
    url.bstrVal = SysAllocStringLen(address.data(), static_cast<UINT>(address.size()));
    VARIANT flags;
    VariantInit(&flags);
    flags.vt = VT_I4;
    flags.lVal = kNavigateFlags;
    VARIANT empty;
    VariantInit(&empty);
    HRESULT hr = url.bstrVal ? browser_->Navigate2(&url, &flags, &empty, &empty, &empty) : E_OUTOFMEMORY;
    VariantClear(&url);
    return SUCCEEDED(hr);
}

// The client rect is given as both position and clip, so the control covers the whole client area
// with nothing cut off. Before create or after close nothing happens.
void CXWebBrowser::fitToHost() {
    RECT client;
    if (inPlace_ && host_ && GetClientRect(host_, &client)) inPlace_->SetObjectRects(&client, &client);
}

void CXWebBrowser::setZoom(int percent) {
    // Zero or negative values fall back to 100; for example setZoom(-5) stores 100. zoom_ is kept
    // even without a browser, so it still applies once a page has loaded.
    if (percent <= 0) percent = 100;
    zoom_ = percent;
    applyZoom();
}

void CXWebBrowser::applyZoom() {
    // At 100 % a page that was never zoomed is left alone, as it always was.
    if (!browser_ || (zoom_ == 100 && !zoomed_)) return;
    VARIANT in;
    VariantInit(&in);
    in.vt = VT_I4;
    in.lVal = zoom_;
    // zoomed_ is set only on success, so after a failed first attempt a request for 100 is still
    // skipped.
    if (SUCCEEDED(browser_->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &in, nullptr)))
        zoomed_ = true;
}

bool CXWebBrowser::setSilent(bool silent) {
    // Returns false when there is no browser or when put_Silent fails.
    return browser_ && SUCCEEDED(browser_->put_Silent(silent ? VARIANT_TRUE : VARIANT_FALSE));
}

bool CXWebBrowser::translateAccelerator(MSG* msg) {
    // Only keyboard messages are considered, and only those addressed to the host or one of its
    // descendants, which include the control's own windows.
    if (!browser_ || !msg || msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return false;
    if (msg->hwnd != host_ && !IsChild(host_, msg->hwnd)) return false;
    IOleInPlaceActiveObject* active = nullptr;
    // The in-place active object is fetched for each message and released at once, so no reference
    // is held between messages.
    if (FAILED(browser_->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&active))) ||
        !active)
        return false;
    // Only S_OK means the control handled the key; S_FALSE or an error leaves the message to
    // normal dispatch.
    const bool taken = active->TranslateAccelerator(msg) == S_OK;
    active->Release();
    return taken;
}

// ---- IUnknown ----

STDMETHODIMP CXWebBrowser::QueryInterface(REFIID riid, void** out) {
    // *out is cleared first, so an unsupported interface yields a null pointer together with
    // E_NOINTERFACE.
    if (!out) return E_POINTER;
    *out = nullptr;
    // DWebBrowserEvents2 maps to the IDispatch part, which is how the connection point reaches
    // Invoke. IOleInPlaceUIWindow and IOleInPlaceFrame share one pointer because the frame
    // interface derives from the UI window.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID_DWebBrowserEvents2))
        *out = static_cast<IDispatch*>(this);
    else if (IsEqualIID(riid, IID_IOleClientSite))
        *out = static_cast<IOleClientSite*>(this);
    else if (IsEqualIID(riid, IID_IOleInPlaceSite))
        *out = static_cast<IOleInPlaceSite*>(this);
    else if (IsEqualIID(riid, IID_IOleInPlaceUIWindow) || IsEqualIID(riid, IID_IOleInPlaceFrame))
        *out = static_cast<IOleInPlaceFrame*>(this);
    else if (IsEqualIID(riid, IID_IDocHostUIHandler))
        *out = static_cast<IDocHostUIHandler*>(this);
    else
        return E_NOINTERFACE;
    // Each pointer handed out is counted, matching the Release the caller will make.
    AddRef();
    return S_OK;
}

// The owner deletes the object; a count of 0 does not.
STDMETHODIMP_(ULONG) CXWebBrowser::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
}

STDMETHODIMP_(ULONG) CXWebBrowser::Release() {
    return static_cast<ULONG>(InterlockedDecrement(&refs_));
}

// ---- IDispatch: the event sink answers nothing ----

STDMETHODIMP CXWebBrowser::GetTypeInfoCount(UINT*) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    // Every event is accepted and ignored here; CXWebBrowser2 overrides this method to act on
    // document completion and on its bridge calls.
    return S_OK;
}

// ---- IOleClientSite ----

STDMETHODIMP CXWebBrowser::SaveObject() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetContainer(IOleContainer** container) {
    if (container) *container = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::ShowObject() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::OnShowWindow(BOOL) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::RequestNewObjectLayout() {
    return S_OK;
}

// ---- IOleWindow ----

STDMETHODIMP CXWebBrowser::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = host_;
    // Before create, or after a failed one, *window is null and E_FAIL is returned.
    return host_ ? S_OK : E_FAIL;
}
STDMETHODIMP CXWebBrowser::ContextSensitiveHelp(BOOL) {
    return E_NOTIMPL;
}

// ---- IOleInPlaceSite ----

STDMETHODIMP CXWebBrowser::CanInPlaceActivate() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::OnInPlaceActivate() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::OnUIActivate() {
    return S_OK;
}
// The frame and the UI window both point back to this object, and each gets its own AddRef because
// the caller releases each one. Position and clip are the host's full client area, or an empty
// rect when there is no host. No accelerator table is offered.
STDMETHODIMP CXWebBrowser::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                            LPRECT clip, LPOLEINPLACEFRAMEINFO info) {
    if (frame) {
        *frame = static_cast<IOleInPlaceFrame*>(this);
        AddRef();
    }
    if (doc) {
        *doc = static_cast<IOleInPlaceFrame*>(this);
        AddRef();
    }
    RECT client = {};
    if (host_) GetClientRect(host_, &client);
    if (pos) *pos = client;
    if (clip) *clip = client;
    if (info) {
        info->cb = sizeof(OLEINPLACEFRAMEINFO);
        info->fMDIApp = FALSE;
        info->hwndFrame = host_;
        info->haccel = nullptr;
        info->cAccelEntries = 0;
    }
    return S_OK;
}
STDMETHODIMP CXWebBrowser::Scroll(SIZE) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::OnUIDeactivate(BOOL) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::OnInPlaceDeactivate() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::DiscardUndoState() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::DeactivateAndUndo() {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::OnPosRectChange(LPCRECT) {
    return S_OK;
}

// ---- IOleInPlaceFrame ----

STDMETHODIMP CXWebBrowser::GetBorder(LPRECT border) {
    // The whole client area is reported as available border space.
    if (border && host_) GetClientRect(host_, border);
    return S_OK;
}
STDMETHODIMP CXWebBrowser::RequestBorderSpace(LPCBORDERWIDTHS) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::SetBorderSpace(LPCBORDERWIDTHS) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::SetMenu(HMENU, HOLEMENU, HWND) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::RemoveMenus(HMENU) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::SetStatusText(LPCOLESTR) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::EnableModeless(BOOL) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::TranslateAccelerator(LPMSG, WORD) {
    // S_OK reports the keystroke as handled by the frame.
    return S_OK;
}

// ---- IDocHostUIHandler: the engine's defaults, except the context menu ----

// Claimed and not shown: the page never gets the engine's menu.
STDMETHODIMP CXWebBrowser::ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) {
    return S_OK;
}
STDMETHODIMP CXWebBrowser::GetHostInfo(DOCHOSTUIINFO*) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                  IOleInPlaceUIWindow*) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::HideUI() {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::UpdateUI() {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::OnDocWindowActivate(BOOL) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::OnFrameWindowActivate(BOOL) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::TranslateAccelerator(LPMSG, const GUID*, DWORD) {
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetOptionKeyPath(LPOLESTR* key, DWORD) {
    if (key) *key = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetDropTarget(IDropTarget*, IDropTarget** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::GetExternal(IDispatch** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::TranslateUrl(DWORD, LPWSTR, LPWSTR* out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP CXWebBrowser::FilterDataObject(IDataObject*, IDataObject** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

}  // namespace veltrano
