import django
from django.conf import settings

settings.configure(
    DEBUG=False,
    SECRET_KEY="test-only-not-secret",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=[],
    INSTALLED_APPS=[],
)
django.setup()

from django.core.signals import request_finished  # noqa: E402
from django.core.wsgi import get_wsgi_application  # noqa: E402
from django.http import HttpResponse, JsonResponse, StreamingHttpResponse  # noqa: E402
from django.urls import path  # noqa: E402

finished = []
stream_closed = []
request_finished.connect(lambda sender, **kw: finished.append(1), weak=False)


def form(request):
    return JsonResponse({"name": request.POST.get("name"), "tags": request.POST.getlist("tag")})


def body(request):
    return HttpResponse(request.body[::-1], content_type="application/octet-stream")


class ClosingSource:
    def __iter__(self):
        yield b"part1-"
        yield b"part2"

    def close(self):
        stream_closed.append(1)


def stream(request):
    return StreamingHttpResponse(ClosingSource())


def stats(request):
    return JsonResponse({"finished": len(finished), "stream_closed": len(stream_closed)})


urlpatterns = [path("form", form), path("body", body), path("stream", stream), path("stats", stats)]
application = get_wsgi_application()
