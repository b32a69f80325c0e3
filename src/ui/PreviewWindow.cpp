/*
 * Draws the preview with fixed-function OpenGL and turns the base dialog's user events into
 * simulation steps. initGL creates the image texture and posts the first step event. Each kind-0
 * event then calls the host's frameDone, prepareFrame and advance in turn, and any false result or
 * a kind-1 event calls stop. The upload functions fill the image texture between events. draw lays
 * the checkerboard, puts the aspect-kept image quad over it and writes the status line into the
 * title.
 */
#include "ui/PreviewWindow.h"

#include <GL/gl.h>

#include <cmath>

#include "runtime/Log.h"

namespace {

// The checkerboard behind the image: one period of the 2 × 2 pattern spans
// kCheckerTile window pixels, so each square is half of that.
constexpr int kCheckerTile = 20;
constexpr std::uint32_t kCheckerDark = 0xFF000000u;   // opaque black
constexpr std::uint32_t kCheckerLight = 0xFF101010u;  // opaque grey 16

// Projection of the 3-D set-up: 70 degrees vertical field of view, near 0.01, far 10.
constexpr double kFieldOfViewDegrees = 70.0;
constexpr double kNear = 0.01;
constexpr double kFar = 10.0;

// Reads one pending GL error per call and logs it with the caller's __LINE__; any further queued
// errors wait for the next check.
void logGLError(int line) {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        fmr::logLine(fmr::logError, "GL Error in ", "src/ui/PreviewWindow.cpp", "(", line,
                     "): ", static_cast<unsigned>(error), "\n");
    }
}

// 32-bit colours stored little-endian, as the pattern's bytes.
void storeColor(std::uint8_t* p, std::uint32_t c) {
    p[0] = static_cast<std::uint8_t>(c);
    p[1] = static_cast<std::uint8_t>(c >> 8);
    p[2] = static_cast<std::uint8_t>(c >> 16);
    p[3] = static_cast<std::uint8_t>(c >> 24);
}

}  // namespace

// A null title is stored as empty; timing starts here, so a record made without a later
// startTiming measures from construction.
PreviewWindow::PreviewWindow(SimulationHost* host, std::int32_t x, std::int32_t y,
                             std::int32_t width, std::int32_t height, const char* title)
    : host_(host), title_(title ? title : ""), bounds_{x, y, width, height} {
    startTiming();
}

PreviewWindow::~PreviewWindow() = default;

bool PreviewWindow::open() { return GLDialog::open(bounds_, title_.c_str()); }

std::string PreviewWindow::statusLine(const char* device) const {
    return fmr::previewStatus(figures, title_.c_str(), device);
}

// Example: a 16:9 window (a ≈ 1.78) with a square image (b = 1) gives {1, 1}: full height, bars at
// the sides. A window with a = 1 and an image with b = 2 gives {1, 0.5}: full width, bars above
// and below.
PreviewWindow::HalfExtents PreviewWindow::aspectHalfExtents(double a, double b) {
    if (a >= b) {
        return {static_cast<float>(b), 1.0f};
    }
    return {static_cast<float>(a), static_cast<float>(a / b)};
}

void PreviewWindow::setProjection(std::int32_t w, std::int32_t h) {
    // Sizes taken as unsigned and divided in single precision; an empty window keeps a
    // square aspect instead of dividing by zero.
    const float aspect = h > 0 ? static_cast<float>(static_cast<std::uint32_t>(w)) /
                                     static_cast<float>(static_cast<std::uint32_t>(h))
                               : 1.0f;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The near plane's half height is tan(35°) × 0.01 ≈ 0.0070; an 800 × 600 window gives aspect
    // 1.333 and a half width of about 0.0093.
    const double top = std::tan(kFieldOfViewDegrees * M_PI / 360.0) * kNear;
    const double right = top * aspect;
    glFrustum(-right, right, -top, top, kNear, kFar);
    glViewport(0, 0, w, h);
    glMatrixMode(GL_MODELVIEW);
}

// The image texture gets its name and parameters once per context: clamped edges, nearest
// filtering, and MODULATE, which under the white colour draw sets shows texels unchanged. The
// event is posted even without GL.
void PreviewWindow::initGL() {
    if (hasGL()) {
        setProjection(width, height);
        glDisable(GL_LIGHTING);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        imageTexture_ = texture;
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, imageTexture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glDisable(GL_TEXTURE_2D);
        glEnable(GL_DEPTH_TEST);
        glClearDepth(1.0);
    }
    // The first "step finished" event: it starts the run.
    postUserEvent(0);
}

void PreviewWindow::resize(std::int32_t w, std::int32_t h) {
    if (hasGL()) {
        setProjection(w, h);
    }
}

void PreviewWindow::draw() {
    // Only a frame someone looks at is rasterised: on the software rasteriser a full
    // draw costs several milliseconds of every core.
    if (pixelsWanted) {
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        drawCheckerboard();
        glLoadIdentity();
        // Nothing to show before the first upload: an empty texture would draw white.
        if (imageUploaded_) {
            glEnable(GL_TEXTURE_2D);
            glBindTexture(GL_TEXTURE_2D, imageTexture_);
            // Neither divisor is ever zero: the window height is guarded here, and the texture
            // size starts at 1 × 1 and is set only from images upload accepted, whose sides are
            // nonzero.
            drawAspectQuad(
                static_cast<double>(width) / static_cast<double>(height > 0 ? height : 1),
                static_cast<double>(textureWidth_) / static_cast<double>(textureHeight_));
            glDisable(GL_TEXTURE_2D);
        }
    }
    writeStatusLine();
}

void PreviewWindow::writeStatusLine() {
    const char* deviceWord = figures.stepsOnDevice ? "GPU" : "CPU";
    char line[512];
    // formatPreviewStatus cuts a line longer than the 512-byte buffer and returns the buffer,
    // which becomes the title.
    setTitle(fmr::formatPreviewStatus(line, sizeof line, figures, title_.c_str(), deviceWord));
}

void PreviewWindow::drawCheckerboard() {
    glEnable(GL_TEXTURE_2D);
    // The checker texture is made on first use in each context; releaseGLObjects resets the name
    // to 0, so the next open makes it again.
    if (checkerTexture_ == 0) {
        std::uint8_t pattern[16];
        storeColor(pattern + 0, kCheckerDark);
        storeColor(pattern + 4, kCheckerLight);
        storeColor(pattern + 8, kCheckerLight);
        storeColor(pattern + 12, kCheckerDark);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        checkerTexture_ = texture;
        glBindTexture(GL_TEXTURE_2D, checkerTexture_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pattern);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    // Bound on every draw: the image texture is bound from the previous frame or upload.
    glBindTexture(GL_TEXTURE_2D, checkerTexture_);

    const double w = width;
    const double h = height;
    // Texture coordinates count pattern periods: an 800-pixel-wide window gives s = 40, so 40
    // periods of 20 pixels and squares of 10 pixels.
    const double s = w / kCheckerTile;
    const double t = h / kCheckerTile;
    glMatrixMode(GL_PROJECTION);
    // Both matrices are pushed and popped so the perspective from setProjection survives this
    // full-window orthographic pass; z = -0.5 lies inside its depth range.
    glPushMatrix();
    glLoadIdentity();
    glOrtho(-w, w, -h, h, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    glTexCoord2d(0.0, t);
    glVertex3d(-w, -h, -0.5);
    glTexCoord2d(s, t);
    glVertex3d(w, -h, -0.5);
    glTexCoord2d(s, 0.0);
    glVertex3d(w, h, -0.5);
    glTexCoord2d(0.0, 0.0);
    glVertex3d(-w, h, -0.5);
    glEnd();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glDisable(GL_TEXTURE_2D);
}

void PreviewWindow::drawAspectQuad(double a, double b) {
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(-a, a, -1.0, 1.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    // GL_ENABLE_BIT restores the depth test and blending on pop; the depth mask is not part of it,
    // hence the explicit reset to GL_TRUE below.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    const HalfExtents e = aspectHalfExtents(a, b);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);  // image row 0 at the top
    // Texture row 0, the first uploaded row, sits at t = 0, which is placed on the top edge.
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-e.w, -e.h);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(e.w, -e.h);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(e.w, e.h);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-e.w, e.h);
    glEnd();

    glDepthMask(GL_TRUE);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

void PreviewWindow::uploadImage(const ImageBuffer& image) { upload(image, PixelLayout::FloatRGBA); }

void PreviewWindow::uploadImageRGBA8(const ImageBuffer& image) {
    upload(image, PixelLayout::RGBA8);
}

void PreviewWindow::uploadImageARGB8(const ImageBuffer& image) {
    upload(image, PixelLayout::ARGB8);
}

void PreviewWindow::upload(const ImageBuffer& image, PixelLayout layout) {
    // Rows must hold a whole number of pixels and at least width of them. Example: float RGBA of
    // width 200 needs rowBytes of at least 3200 and a multiple of 16, so 3208 is refused.
    const std::uint32_t bytesPerPixel = layout == PixelLayout::FloatRGBA ? 16 : 4;
    if (image.width == 0 || image.height == 0 || !image.pixels.data ||
        image.rowBytes / bytesPerPixel < image.width || image.rowBytes % bytesPerPixel != 0) {
        fmr::logLine(fmr::logError, "Preview: image of ", image.width, "x", image.height,
                     " with row bytes ", image.rowBytes, " not uploaded");
        return;
    }
    // Without GL or an image texture, only the size is recorded for uploadedWidth and
    // uploadedHeight; imageUploaded_ stays false, so draw shows no image.
    if (!hasGL() || imageTexture_ == 0) {
        textureWidth_ = image.width;
        textureHeight_ = image.height;
        return;
    }
    // Bytes A, R, G, B in memory are one 32-bit word of blue, green, red, alpha from its
    // high byte down on this little-endian machine.
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    if (layout == PixelLayout::FloatRGBA) {
        type = GL_FLOAT;
    } else if (layout == PixelLayout::ARGB8) {
        format = GL_BGRA;
        type = GL_UNSIGNED_INT_8_8_8_8;
    }
    glEnable(GL_TEXTURE_2D);
    logGLError(__LINE__);
    glBindTexture(GL_TEXTURE_2D, imageTexture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL's row length is in pixels, so rowBytes is divided by the pixel size; padding at row ends
    // is skipped this way.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(image.rowBytes / bytesPerPixel));
    const GLsizei w = static_cast<GLsizei>(image.width);
    const GLsizei h = static_cast<GLsizei>(image.height);
    // Same size as before: the texture's storage is reused.
    if (imageUploaded_ && image.width == textureWidth_ && image.height == textureHeight_) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, type, image.pixels.data);
    } else {
        // A new size, or the first upload in this context, allocates storage that is 8-bit RGBA
        // internally, so float images are kept at 8 bits per channel.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, format, type, image.pixels.data);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    textureWidth_ = image.width;
    textureHeight_ = image.height;
    imageUploaded_ = true;
    logGLError(__LINE__);
    glDisable(GL_TEXTURE_2D);
}

void PreviewWindow::onUserEvent(std::uint32_t kind) {
    if (kind == 0) {
        // All three on every step, as the run expects; a false one ends the run.
        const bool shown = host_ && host_->frameDone();
        if (!shown) {
            stop();
        }
        const bool prepared = host_ && host_->prepareFrame();
        if (!prepared) {
            stop();
        }
        const bool advanced = host_ && host_->advance();
        if (!advanced) {
            stop();
        }
    } else if (kind == 1) {
        stop();
    }
}

void PreviewWindow::stop() {
    if (host_) {
        host_->abort();
    }
    quitModal();
}

// Only the host's abort; unlike stop, this does not call quitModal.
void PreviewWindow::onClose() {
    if (host_) {
        host_->abort();
    }
}

// Exceptions from abort are swallowed because this override is noexcept.
void PreviewWindow::onFailure() noexcept {
    try {
        if (host_) {
            host_->abort();
        }
    } catch (...) {
    }
}

void PreviewWindow::releaseGLObjects() noexcept {
    GLuint textures[2] = {imageTexture_, checkerTexture_};
    // glDeleteTextures ignores zero names, so a texture never made needs no check; clearing
    // imageUploaded_ makes the next context's first upload allocate storage.
    glDeleteTextures(2, textures);
    imageTexture_ = 0;
    checkerTexture_ = 0;
    imageUploaded_ = false;
}
