#pragma once
// What the launcher's windows ask of the dialog that owns the stack (main window, page, mask). The
// owner sits above the windows (it creates them all), so they know it only through this.

#include "window/LoginGate.h"

namespace veltrano {

class DialogOwner : public GameStartOwner {
public:
    // The closing sequence.
    virtual void OnClose() = 0;
    // Ends the loop without the closing sequence.
    virtual void quit() = 0;
    // Puts every window of the stack but `skip` at (x, y) plus its offset; the number of windows.
    virtual int moveChildren(const void* skip, int x, int y) = 0;
    // Puts the page and the mask above the main window again, for a system that may raise a dragged
    // window above the ones it owns; where the stack is one window there is nothing to do.
    virtual void restackChildren() {}
    // The main window moved to a screen of another scale and took its new size; the other windows of
    // the stack follow. Where the toolkit scales the stack itself there is nothing to do.
    virtual void scaleChanged(double /*factor*/) {}

protected:
    ~DialogOwner() override = default;
};

}  // namespace veltrano
