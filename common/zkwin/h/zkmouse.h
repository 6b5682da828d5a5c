#pragma once
// A cursor object (class 82): a position in window pixels. In full-screen mode it follows the
// input service's relative motion inside the display; in windowed mode it takes the positions
// the window service hands it and passes them on to the input service.
#include "zkobject.h"

class cIZKWin;
class cIZKInput;
class cIZKGraphicsMan;

constexpr uint32 kCID_cZKMouse = 82;

class cIZKMouse : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKMouse;
    virtual bool Init() = 0;
    virtual bool Shutdown() = 0;
    virtual void Update() = 0;
    virtual cIZKMouse* SetPosition(uint32 x, uint32 y) = 0;
};

class cZKMouse : public tUnknown<cIZKMouse> {
public:
    cZKMouse();
    ~cZKMouse() override;
    cZKMouse(const cZKMouse&) = delete;
    cZKMouse& operator=(const cZKMouse&) = delete;

    bool Init() override;
    bool Shutdown() override;
    void Update() override;
    cIZKMouse* SetPosition(uint32 x, uint32 y) override;

    float GetX() const { return mPosition[0]; }
    float GetY() const { return mPosition[1]; }
    float GetZ() const { return mPosition[2]; }

private:
    // The display size from the graphics service; false when there is none.
    bool ReadDisplaySize();

    float mPosition[3] = {};
    tAutoRefCount<cIZKWin> mWin;
    tAutoRefCount<cIZKInput> mInput;
    tAutoRefCount<cIZKGraphicsMan> mGMan;
    uint32 mDisplayWidth = 0;
    uint32 mDisplayHeight = 0;
};
